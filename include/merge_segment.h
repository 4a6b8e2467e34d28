// The merge program's task segment: the shared-memory object "/SHM_<key>"
// that the acquisition master lays out and the front-end link tasks fill,
// and the buffer area "/SHM_<key + 1>" that holds the link buffers.
//
// The segment starts with the status table; the merge finds the buffer table
// and the link tables through the byte offsets that the status table gives,
// so only the fields below are fixed.  `default_layout` is the layout that
// this system's fake master (tools/mergefeed) writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plosk::mergeseg {

constexpr int kDefaultKey = 11000;
constexpr uint32_t kSegmentSize = 402732;
constexpr int kMaxLinks = 64;
constexpr int kBuffersPerLink = 512;
constexpr int kRingEntries = 513;  // indices 0..512, then 0 again

// Words of the status table (32-bit ints at the segment start).
enum StatusWord : int {
  kBufferKiB = 0,             // link-buffer size in KiB
  kBufferTableOffset = 1,     // byte offset of buffer_table
  kLinkTableOffset0 = 2,      // words 2..65: byte offset of link i's table
  kLinksConfigured = 66,      // number of links configured
  kLoggingMask = 71,
  kReportingMask = 72,
};
constexpr int kStatusWords = 73;

// Buffer numbers: link x 512 + index.  flags: 1 = full (handed to the
// merge), 0 = free.  free_count: free buffers of each link.
struct buffer_table {
  int32_t flags[kMaxLinks * kBuffersPerLink];
  int32_t free_count[kMaxLinks];
};
static_assert(sizeof(buffer_table) == 131328);
static_assert(offsetof(buffer_table, flags) == 0);
static_assert(offsetof(buffer_table, free_count) == 4 * kMaxLinks * kBuffersPerLink);

// One link's table.  The link task advances write_index, the merge
// read_index; the ring is empty when the two are equal.
struct link_table {
  uint16_t enabled;   // 1 = enabled
  uint16_t spare0;
  int32_t words1_4[4];
  int32_t write_index;  // word 5
  int32_t read_index;   // word 6
  int32_t words7_519[513];
  int32_t ring[kRingEntries];  // buffer numbers, from word 520
};
static_assert(sizeof(link_table) == 4132);
static_assert(offsetof(link_table, enabled) == 0);
static_assert(offsetof(link_table, write_index) == 20);
static_assert(offsetof(link_table, read_index) == 24);
static_assert(offsetof(link_table, ring) == 2080);

// One 64-bit item of a link: the type word w0, then the time word w1 (a
// 28-bit time when below 0x10000000), in the link's byte order.
struct link_item {
  uint32_t w0;
  uint32_t w1;
};
static_assert(sizeof(link_item) == 8);
static_assert(offsetof(link_item, w1) == 4);

// A link buffer begins with a data-link block header (data_link.h): its
// hdr_sequence is the link's buffer sequence number, hdr_datalength the byte
// count of the items (a trailing 0xFFFFFFFF word is no item) and hdr_endian 1
// when the items are in the merge's byte order.
constexpr size_t kLinkBufferHeader = 32;

// Buffer area: word 0 x 512 KiB x links bytes; buffer b at b x word 0 KiB.
constexpr uint64_t buffer_area_size(int buffer_kib, int links) {
  return uint64_t(buffer_kib) * 1024u * kBuffersPerLink * uint64_t(links);
}

namespace default_layout {
constexpr uint32_t kStatusTableBytes = 1024;  // status table, words 0..255
constexpr uint32_t kBufferTableOffset = kStatusTableBytes;
constexpr uint32_t link_table_offset(int link) {
  return kBufferTableOffset + uint32_t(sizeof(buffer_table)) + uint32_t(link) * uint32_t(sizeof(link_table));
}
static_assert(link_table_offset(kMaxLinks) <= kSegmentSize);
}  // namespace default_layout

}  // namespace plosk::mergeseg
