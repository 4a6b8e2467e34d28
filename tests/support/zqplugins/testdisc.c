/* A test disc input plug-in for the sort's input process: it reads block
 * files of VKN words ("WUXADATA" blocks, padding blocks skipped) through the
 * host's disc reader, so plain, gzip, bzip2 and ".cz" files and wildcard
 * lists all reach it the same way, and its translator turns the ADC words
 * of each block into Tarquen events: each run of ADC words whose times lie
 * within 256 ticks of the run's first (at most 16 words) is one event of
 * parameter items (label, data).  Information words and trace blocks are
 * skipped; no event spans two blocks.
 *
 * The data of a block are its nbytes (a 4-byte remainder past the last
 * whole word is ignored).  A block whose header is not "WUXADATA" or
 * "^^^^^^^^", whose TSEndian is not 1, whose nbytes does not fit its block,
 * or that is cut short, ends the file with a read error (-1).
 *
 * A test can hold the read of one block: while the file "testdisc.hold" in
 * the sort directory exists and holds the number k, the read of block k of
 * the open file waits, and the file "testdisc.holding" is there meanwhile.
 * Built as testdisc.so. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "hold_file.h"
#include "sort_input_plugin.h"

#define EVENT_WINDOW 256u
#define EVENT_MAX_ITEMS 16

static int file_open;
/* Data blocks of the open file read so far. */
static int blocks_read;

int input_handler_init(void) {
  input_handler_type = DISC_HANDLER;
  return 1;
}

int input_handler_open(int stream) {
  const intptr_t h = discfileopen(stream);
  discfd = h;
  if (h == -2) return 0; /* the wildcard list is used up */
  if (h == -1) return -1;
  file_open = 1;
  blocks_read = 0;
  return 0;
}

static int block_length(int32_t nbytes) { return nbytes <= 16384 ? 16384 : nbytes <= 32768 ? 32768 : 65536; }

static int read_all(void* buffer, int n) {
  int got = 0;
  while (got < n) {
    const int r = discfileread(discfd, (char*)buffer + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += r;
  }
  return got;
}

/* The header at `buffer`: its nbytes, or -1 when it is not one of ours. */
static int32_t checked_nbytes(const unsigned char* buffer, int* padding) {
  ts_block_header h;
  memcpy(&h, buffer, sizeof h);
  *padding = memcmp(h.name, TS_BLOCK_PADDING_NAME, 8) == 0;
  if (!*padding && memcmp(h.name, TS_BLOCK_DATA_NAME, 8) != 0) return -1;
  if (h.TSEndian != 1 || h.nbytes < 0 || h.nbytes > block_length(h.nbytes) - TS_BLOCK_HEADER_SIZE) return -1;
  return h.nbytes;
}

int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = TS_BLOCK_HEADER_SIZE;
  if (!file_open) return -1;
  hold_at(basedir, "testdisc", blocks_read + 1, NULL);
  for (;;) {
    int padding = 0;
    int32_t nbytes;
    if (cz_compressed) {
      const int n = discfileread(discfd, buffer, SORT_INPUT_BLOCK_BYTES);
      if (n <= 0) return n;
      if (n < TS_BLOCK_HEADER_SIZE) return -1;
      nbytes = checked_nbytes((const unsigned char*)buffer, &padding);
      if (nbytes < 0 || TS_BLOCK_HEADER_SIZE + nbytes > n) return -1;
    } else {
      const int n = read_all(buffer, TS_BLOCK_HEADER_SIZE);
      if (n == 0) return 0;
      if (n < TS_BLOCK_HEADER_SIZE) return -1;
      nbytes = checked_nbytes((const unsigned char*)buffer, &padding);
      if (nbytes < 0) return -1;
      const int rest = block_length(nbytes) - TS_BLOCK_HEADER_SIZE;
      if (read_all((char*)buffer + TS_BLOCK_HEADER_SIZE, rest) != rest) return -1;
    }
    if (padding) continue;
    (void)stream;
    ++blocks_read;
    return nbytes & ~3;
  }
}

int input_handler_close(int stream, int mode) {
  (void)stream;
  (void)mode;
  if (file_open) discfileclose(discfd);
  file_open = 0;
  discfd = -1;
  return 0;
}

/* The file is opened again and read up to the block before `block`. */
int input_handler_setpos(int stream, int block) {
  input_handler_close(stream, 0);
  if (input_handler_open(stream) != 0 || discfd == -2) return -1;
  static unsigned char skip[SORT_INPUT_BLOCK_BYTES];
  for (int b = 1; b < block; ++b) {
    int offset;
    if (input_handler_read(stream, skip, &offset) <= 0) return -1;
  }
  return 0;
}

int input_handler_flush(int stream, int mode) {
  if (mode == 1) input_handler_close(stream, 0);
  return 0;
}

int input_handler_command(int command, char* text) {
  (void)command;
  (void)text;
  return -1;
}

int tarquen_translator_init(void) { return 0; }

static uint64_t word_at(const unsigned char* p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

/* The block's words are walked through local pointers, written back to
 * inptr only where the walk stops, so that the loop keeps them in
 * registers. */
int tarquen_translator(int stream, short* out, short* outend) {
  unsigned short* o = (unsigned short*)out;
  unsigned short* const limit = (unsigned short*)outend - 2; /* room for the closing pair */
  int events = 0;
  for (;;) {
    if (inbuf == NULL || (const char*)inend - (const char*)inptr < 8) {
      if (o != (unsigned short*)out) break; /* events never span two blocks */
      const int n = input_get_next_block(stream);
      if (n <= 0) break;
      continue;
    }
    const unsigned char* in = (const unsigned char*)inptr;
    const unsigned char* const end = in + ((const char*)inend - (const char*)inptr) / 8 * 8;
    int full = 0;
    while (in < end) {
      const uint64_t w = word_at(in);
      const unsigned type = (unsigned)(w >> 62);
      if (type == 1) { /* a trace block: its header and its words */
        const long skip = 1 + (long)((w >> 34) & 0x3FFF);
        const long left = (end - in) / 8;
        in += 8 * (skip < left ? skip : left);
        continue;
      }
      if (type != 3) {
        in += 8;
        continue;
      }
      /* An event: the ADC words of this run. */
      unsigned short* start = o;
      if (o + 2 + 2 > limit) { /* no room for even one item */
        full = 1;
        break;
      }
      o += 2;
      const uint32_t first = (uint32_t)w;
      int items = 0;
      while (in < end && items < EVENT_MAX_ITEMS && o + 2 <= limit) {
        const uint64_t v = word_at(in);
        if ((unsigned)(v >> 62) != 3 || (uint32_t)v - first >= EVENT_WINDOW) break;
        o[0] = (unsigned short)((v >> 48) & 0x3FFF & 0xFFF);
        o[1] = (unsigned short)(v >> 32);
        o += 2;
        ++items;
        in += 8;
      }
      start[0] = 0xFFFF;
      start[1] = (unsigned short)((o - start) * 2);
      ++events;
    }
    inptr = (short*)in;
    if (full) break;
  }
  goodevents += events;
  if (o != (unsigned short*)out) {
    o[0] = 0xFFFF;
    o[1] = 0x0000;
    o += 2;
  }
  return (int)((o - (unsigned short*)out) * 2);
}
