// The TSspy ring: a System V shared-memory segment (key 0x1ae7d) in which
// the acquisition's writer keeps its most recent data blocks, each stamped
// with an increasing 64-bit age.  Readers attach it read-only and never
// block the writer: a copy of a buffer is good when the buffer's age is the
// same after the copy as before it.  Every field is in the machine's own
// byte order (writer and readers share the host).  Usable from C and C++.
//
// The segment starts with `tsspy_area_header`; the ages of the buffers
// follow it, one 64-bit word per buffer (TSSPY_AGE_OFFSET), and buffer i
// starts at buffers_offset + i * buffer_length.  The writer fills a buffer,
// then stores its age, then moves next_index and current_age on; readers load
// the ages with acquire ordering.
#ifndef PLOSK_TSSPY_RING_H
#define PLOSK_TSSPY_RING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TSSPY_KEY 0x1ae7d  // 110205

typedef struct tsspy_area_header {
  int32_t buffers_offset;     // byte offset of buffer 0 from the segment's start
  int32_t number_of_buffers;  // n, a power of 2
  int32_t buffer_length;      // bytes per buffer; the ring reader takes 0 as 65536
  int32_t next_index;         // the buffer the writer fills next
  int32_t max;                // the writer's own; readers do not use it
  char spare[12];             // the writer's own
  uint64_t current_age;       // age of the most recently completed buffer
  // uint64_t age[n] follows: the age of buffer i, 0 = never written.
} tsspy_area_header;

#define TSSPY_HEADER_SIZE 40
// Byte offset of the age of buffer i from the segment's start.
#define TSSPY_AGE_OFFSET(i) (TSSPY_HEADER_SIZE + 8 * (size_t)(i))
// Buffer length the ring reader uses for a stored length of 0.
#define TSSPY_DEFAULT_LENGTH 65536

#ifdef __cplusplus
}  // extern "C"
#define PLOSK_TSSPY_STATIC_ASSERT static_assert
#else
#define PLOSK_TSSPY_STATIC_ASSERT _Static_assert
#endif

PLOSK_TSSPY_STATIC_ASSERT(sizeof(tsspy_area_header) == TSSPY_HEADER_SIZE, "tsspy_area_header is 40 bytes");
PLOSK_TSSPY_STATIC_ASSERT(offsetof(tsspy_area_header, buffers_offset) == 0, "buffers offset at 0");
PLOSK_TSSPY_STATIC_ASSERT(offsetof(tsspy_area_header, number_of_buffers) == 4, "number of buffers at 4");
PLOSK_TSSPY_STATIC_ASSERT(offsetof(tsspy_area_header, buffer_length) == 8, "buffer length at 8");
PLOSK_TSSPY_STATIC_ASSERT(offsetof(tsspy_area_header, next_index) == 12, "next index at 12");
PLOSK_TSSPY_STATIC_ASSERT(offsetof(tsspy_area_header, max) == 16, "max at 16");
PLOSK_TSSPY_STATIC_ASSERT(offsetof(tsspy_area_header, spare) == 20, "12 spare bytes at 20");
PLOSK_TSSPY_STATIC_ASSERT(offsetof(tsspy_area_header, current_age) == 32, "current age at 32");

#endif  // PLOSK_TSSPY_RING_H
