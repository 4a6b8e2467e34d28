// Wire format of the data link: the 32-byte block header in front of every
// block, the 32-byte acknowledgement, the 1024-byte Restart block that opens
// every connection, and the 32-byte header of transfer mode 6.
//
// The structures hold field values; encode/decode convert them field by
// field to and from the bytes on the wire, each field in its stated order
// (big-endian, or the sender's own order, which is little-endian here).
#pragma once

#include <cstddef>
#include <cstdint>

#include "byteorder.h"

namespace plosk::datalink {

constexpr uint16_t kDefaultPort = 10305;      // modes 1, 2, 3, 5 and any other
constexpr uint16_t kDefaultPortMbs = 6500;    // mode 4
constexpr uint16_t kDefaultPortMode6 = 50001; // mode 6
constexpr int kDefaultBlockSize = 16384;
constexpr size_t kHeaderSize = 32;
constexpr size_t kRestartSize = 1024;
constexpr int kStreams = 5;                   // stream numbers 0..4

constexpr uint16_t kFlagNoAck = 2;            // hdr_flags bit: no ack wanted
constexpr uint32_t kId1 = 0x02200619;
constexpr uint32_t kId2 = 0x00245909;
constexpr uint32_t kRestartDataLength = 0xFFFFFFFF;

// transfer_block_header.  Byte order on the wire: hdr_flags, hdr_stream,
// hdr_sequence, hdr_blocklength, hdr_datalength big-endian; hdr_endian,
// hdr_spare, hdr_offset, hdr_id1, hdr_id2 in the sender's order.
struct transfer_block_header {
  uint16_t hdr_flags;
  uint16_t hdr_stream;
  uint16_t hdr_endian;
  uint16_t hdr_spare;
  uint32_t hdr_sequence;
  uint32_t hdr_blocklength;
  uint32_t hdr_datalength;
  uint32_t hdr_offset;
  uint32_t hdr_id1;
  uint32_t hdr_id2;
};
static_assert(sizeof(transfer_block_header) == kHeaderSize);
static_assert(offsetof(transfer_block_header, hdr_stream) == 2);
static_assert(offsetof(transfer_block_header, hdr_endian) == 4);
static_assert(offsetof(transfer_block_header, hdr_sequence) == 8);
static_assert(offsetof(transfer_block_header, hdr_blocklength) == 12);
static_assert(offsetof(transfer_block_header, hdr_datalength) == 16);
static_assert(offsetof(transfer_block_header, hdr_offset) == 20);
static_assert(offsetof(transfer_block_header, hdr_id1) == 24);
static_assert(offsetof(transfer_block_header, hdr_id2) == 28);

inline void encode(const transfer_block_header& h, void* out) {
  auto* p = static_cast<unsigned char*>(out);
  store_be16(p + 0, h.hdr_flags);
  store_be16(p + 2, h.hdr_stream);
  store_le16(p + 4, h.hdr_endian);
  store_le16(p + 6, h.hdr_spare);
  store_be32(p + 8, h.hdr_sequence);
  store_be32(p + 12, h.hdr_blocklength);
  store_be32(p + 16, h.hdr_datalength);
  store_le32(p + 20, h.hdr_offset);
  store_le32(p + 24, h.hdr_id1);
  store_le32(p + 28, h.hdr_id2);
}

// Reads a header sent by a sender of this byte order (hdr_endian 1).
inline transfer_block_header decode_header(const void* in) {
  auto* p = static_cast<const unsigned char*>(in);
  return {load_be16(p + 0),  load_be16(p + 2),  load_le16(p + 4),  load_le16(p + 6),
          load_be32(p + 8),  load_be32(p + 12), load_be32(p + 16), load_le32(p + 20),
          load_le32(p + 24), load_le32(p + 28)};
}

// The head of the mode-4 Restart block, in the sender's order.
struct mbs_block_header {
  uint32_t mbs_endian;     // 1
  uint32_t mbs_blocksize;  // the block size
};
static_assert(sizeof(mbs_block_header) == 8);
static_assert(offsetof(mbs_block_header, mbs_blocksize) == 4);

inline void encode(const mbs_block_header& h, void* out) {
  auto* p = static_cast<unsigned char*>(out);
  store_le32(p + 0, h.mbs_endian);
  store_le32(p + 4, h.mbs_blocksize);
}

// ack.  acq_flags and acq_code big-endian; the rest is zero in this system.
struct ack {
  uint16_t acq_flags;
  uint16_t acq_code;
  uint16_t acq_ts_state;
  uint16_t acq_stream;
  uint16_t acq_endian;
  uint16_t acq_spare;
  uint32_t acq_sequence;
  uint16_t acq_stream_state[4];
  uint16_t acq_stream_window[4];
};
static_assert(sizeof(ack) == 32);
static_assert(offsetof(ack, acq_code) == 2);
static_assert(offsetof(ack, acq_ts_state) == 4);
static_assert(offsetof(ack, acq_stream) == 6);
static_assert(offsetof(ack, acq_endian) == 8);
static_assert(offsetof(ack, acq_spare) == 10);
static_assert(offsetof(ack, acq_sequence) == 12);
static_assert(offsetof(ack, acq_stream_state) == 16);
static_assert(offsetof(ack, acq_stream_window) == 24);

inline void encode(const ack& a, void* out) {
  auto* p = static_cast<unsigned char*>(out);
  store_be16(p + 0, a.acq_flags);
  store_be16(p + 2, a.acq_code);
  store_le16(p + 4, a.acq_ts_state);
  store_le16(p + 6, a.acq_stream);
  store_le16(p + 8, a.acq_endian);
  store_le16(p + 10, a.acq_spare);
  store_le32(p + 12, a.acq_sequence);
  for (int i = 0; i < 4; ++i) store_le16(p + 16 + 2 * i, a.acq_stream_state[i]);
  for (int i = 0; i < 4; ++i) store_le16(p + 24 + 2 * i, a.acq_stream_window[i]);
}

inline ack decode_ack(const void* in) {
  auto* p = static_cast<const unsigned char*>(in);
  ack a{};
  a.acq_flags = load_be16(p + 0);
  a.acq_code = load_be16(p + 2);
  a.acq_ts_state = load_le16(p + 4);
  a.acq_stream = load_le16(p + 6);
  a.acq_endian = load_le16(p + 8);
  a.acq_spare = load_le16(p + 10);
  a.acq_sequence = load_le32(p + 12);
  for (int i = 0; i < 4; ++i) a.acq_stream_state[i] = load_le16(p + 16 + 2 * i);
  for (int i = 0; i < 4; ++i) a.acq_stream_window[i] = load_le16(p + 24 + 2 * i);
  return a;
}

// The Restart block's first 32 bytes (the rest is zero).  Every mode but 4
// uses the header form; mode 4 puts an mbs_block_header over its first 8
// bytes.
inline void encode_restart(void* out1024, uint16_t flags, uint16_t stream, uint32_t blocksize,
                           bool mbs_form) {
  auto* p = static_cast<unsigned char*>(out1024);
  for (size_t i = 0; i < kRestartSize; ++i) p[i] = 0;
  transfer_block_header h{};
  h.hdr_flags = flags;
  h.hdr_stream = stream;
  h.hdr_endian = 1;
  h.hdr_blocklength = blocksize;
  h.hdr_datalength = kRestartDataLength;
  encode(h, p);  // hdr_offset and both id words stay zero here
  if (mbs_form) encode(mbs_block_header{1, blocksize}, p);
}

// The mode-6 header: eight big-endian words written over the 32 bytes in
// front of the data.  Words 2 to 5 keep the caller's bytes, each 4-byte
// group reversed in place.
constexpr uint32_t kMode6Word1 = 0xFF00E00F;
constexpr uint32_t kMode6Word6 = 0x01000017;

inline void encode_mode6(void* out, uint32_t blocksize, uint32_t sequence) {
  auto* p = static_cast<unsigned char*>(out);
  store_be32(p + 0, (blocksize / 4) << 16);
  store_be32(p + 4, kMode6Word1);
  for (int w = 2; w <= 5; ++w) store_be32(p + 4 * w, load_le32(p + 4 * w));
  store_be32(p + 24, kMode6Word6);
  store_be32(p + 28, sequence);
}

}  // namespace plosk::datalink
