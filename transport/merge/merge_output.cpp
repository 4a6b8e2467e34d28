/*
 * Packs groups of item words into output blocks and hands the blocks to a BlockSender. xfer_event
 * picks the stream and the format's writer; the writer asks make_room for space, which calls
 * xfer_block when the event does not fit. xfer_block closes the block, sends it, moves to the
 * stream's other buffer and begins a block there. The Stream records carry fill level and event
 * count between calls. The owner has to set the sender, the shared pointers and the configuration
 * before the first event, and call start_run before a run's events.
 */
#include "merge_output.h"

#include <cstdio>
#include <cstring>

#include "transfer.h"

namespace plosk::merge {

namespace {

class TransferSender : public BlockSender {
 public:
  int select_slot(int slot) override { return transferSetUser(slot); }
  int send(void* data, int stream, int length) override { return transferTxData(data, stream, length); }
  int connected() override { return transferStatus(); }
};

constexpr char kExogamName[8] = {' ', 'W', 'U', 'X', 'A', 'D', 'A', 'T'};
constexpr uint32_t kExogamStamp = 0x22061999;

// Room each format needs besides the event's words, as the bytes added to
// 4 x (words in block + n) in the test for a full block.
int overhead(int format) {
  switch (format) {
    case 1: return 18;  // 7 16-bit event words and the end marker
    case 2: return 24;  // 16-byte event head and the end marker
    default: return 8;  // Tarquen: header word and end marker; raw: two end words
  }
}

}  // namespace

std::unique_ptr<BlockSender> transfer_library_sender() { return std::make_unique<TransferSender>(); }

// Buffers 0 and 1 belong to stream 0, buffers 2 and 3 to stream 1; xfer_block keeps to these
// pairs.
OutputWriter::OutputWriter() : area_(new unsigned char[kOutputBuffers * kOutputBufferBytes]()) {
  s_[0].CurrentOutputBuffer = 0;
  s_[1].CurrentOutputBuffer = 2;
}

// Discards what either stream holds unsent and restarts its block numbers. No block header is
// written here, so start_run has to follow before events go to stream 0.
void OutputWriter::configure(const OutputConfig& c) {
  cfg_ = c;
  s_[0] = Stream{};
  s_[1] = Stream{};
  s_[0].CurrentOutputBuffer = 0;
  s_[1].CurrentOutputBuffer = 2;
}

bool OutputWriter::enabled(int stream) const {
  if (stream == 0) return shared.tx_enable && *shared.tx_enable != 0;
  if (stream == 1) return shared.tx2_enable && *shared.tx2_enable != 0;
  return false;
}

void OutputWriter::bump(int counter, int by) {
  // The sum is taken unsigned, so a full counter wraps instead of overflowing a signed int, which
  // is undefined.
  if (shared.stats)
    shared.stats[counter] = static_cast<int>(static_cast<uint32_t>(shared.stats[counter]) + static_cast<uint32_t>(by));
}

void OutputWriter::insert_block_header(int stream) {
  Stream& s = s_[stream];
  s.Block_Event_Count = 0;
  s.OutputBufferLen = 0;
  s.ExogamOutputBufferLen = 0;
  if (cfg_.format == 1) {
    auto* b = reinterpret_cast<unsigned char*>(buffer(s.CurrentOutputBuffer));
    std::memcpy(b, kExogamName, 8);
    uint32_t head[6] = {s.Block_Sequence_Number, kExogamStamp, 0, 0, 0, 0};
    std::memcpy(b + 8, head, sizeof head);
    ++s.Block_Sequence_Number;
    // The header is 32 bytes, the 8 name bytes and six words, which makes 8 words or 16
    // half-words. Its last three words stay 0 until insert_block_trailer fills them.
    s.OutputBufferLen = 8;
    s.ExogamOutputBufferLen = 16;
  }
}

void OutputWriter::insert_block_trailer(int stream) {
  Stream& s = s_[stream];
  uint32_t* w = buffer(s.CurrentOutputBuffer);
  switch (cfg_.format) {
    case 1: {
      uint16_t* h = exogam16(stream);
      h[s.ExogamOutputBufferLen++] = 0xFF00;
      h[s.ExogamOutputBufferLen++] = 0x0000;
      w[5] = static_cast<uint32_t>(s.Block_Event_Count);
      w[6] = 0;
      w[7] = static_cast<uint32_t>(s.ExogamOutputBufferLen - 16);
      // An odd number of half-words is rounded up to a whole word: one event of 2 words gives 16 +
      // 11 + 2 = 29 half-words, so 15 words are sent and w[7] is 13.
      s.OutputBufferLen = (s.ExogamOutputBufferLen + 1) / 2;
      break;
    }
    case 2: w[s.OutputBufferLen++] = 0xFFFFFFFF; break;
    case 4:
      w[s.OutputBufferLen++] = 0xFFFFFFFF;
      w[s.OutputBufferLen++] = 0xFFFFFFFF;
      break;
    default: w[s.OutputBufferLen++] = 0xFFFF0000; break;
  }
}

void OutputWriter::start_run() {
  s_[0].Block_Sequence_Number = 0;
  s_[0].OutputBufferLen = 0;
  insert_block_header(0);
}

void OutputWriter::xfer_block(int stream) {
  if (!enabled(stream)) return;
  if (cfg_.xfer_mode == 4) {
    sender->select_slot(0);
    if (!sender->connected()) {
      *shared.tx_enable = 0;
      return;
    }
  }
  if (busy_) {
    std::printf("xfer_block busy\n");
    return;
  }
  Stream& s = s_[stream];
  if (s.Block_Event_Count == 0) return;  // kept, header and all, for the next event
  insert_block_trailer(stream);
  int length = s.OutputBufferLen * 4;
  uint32_t* data = buffer(s.CurrentOutputBuffer);
  bool tracing = shared.trace && *shared.trace == 1;
  if (tracing) std::printf("dacq_int: calling transferTxData- address = 0x%p; length = %d\n", static_cast<void*>(data), length);
  // The slot tells the two streams apart on the link; send gets 1 as its stream for both.
  sender->select_slot(stream == 0 ? 0 : 1);
  busy_ = true;
  int r = sender->send(data, 1, length);
  busy_ = false;
  if (tracing) std::printf("dacq_int: transferTxData returned status = %d\n", r);
  if (r != 0) {
    // A failed block is counted and not sent again: the buffers change over below all the same.
    bump(stream == 0 ? 14 : 18);
  } else {
    bump(stream == 0 ? 24 : 16);
    bump(stream == 0 ? 25 : 17, length);
  }
  if (stream == 0) s.CurrentOutputBuffer = s.CurrentOutputBuffer == 0 ? 1 : 0;
  else s.CurrentOutputBuffer = s.CurrentOutputBuffer == 2 ? 3 : 2;
  s.OutputBufferLen = 0;
  insert_block_header(stream);
}

bool OutputWriter::fits(const Stream& s, int extra_bytes) const {
  return 4 * s.OutputBufferLen + extra_bytes < cfg_.data_length;
}

// Sends the block when an event of n words does not fit, and gives the words
// that fit in what is then the current block: n, or (for an event larger than
// a whole block) the whole items that fit.  -1: nothing fits, or the stream
// was switched off.
int OutputWriter::make_room(int stream, int n) {
  const int ov = overhead(cfg_.format);
  if (!fits(s_[stream], 4 * n + ov)) xfer_block(stream);
  // xfer_block may have switched the stream off after a lost connection, so this is tested again.
  if (!enabled(stream)) return -1;
  if (fits(s_[stream], 4 * n + ov)) return n;
  // The total has to stay strictly below data_length, hence the - 1. With 65504 bytes, format 3
  // and an empty block, (65504 - 8 - 1) / 4 gives 16373, cut to 16372 so that a two-word item is
  // not split; a 20000-word event continues with its other 3628 words in the next block.
  int cap = (cfg_.data_length - ov - 1) / 4 - s_[stream].OutputBufferLen;
  return cap >= 2 ? (cap & ~1) : -1;
}

void OutputWriter::write_exogam(int stream, const uint32_t* words, int n) {
  int pos = 0;
  // Runs at least once, so an empty group still gives an event head with no words.
  do {
    int m = make_room(stream, n - pos);
    if (m < 0) return;
    // Looked up after make_room, which may have changed buffers.
    Stream& s = s_[stream];
    uint16_t* h = exogam16(stream);
    int e = s.ExogamOutputBufferLen;
    h[e++] = 0xFF60;
    h[e++] = static_cast<uint16_t>(2 * m + 7);
    h[e++] = 0;
    h[e++] = 0;  // event number high half: the merge does not count events
    h[e++] = 0;
    h[e++] = 1;
    h[e++] = static_cast<uint16_t>(2 * m + 2);
    if (m > 0) std::memcpy(h + e, words + pos, static_cast<size_t>(m) * 4);
    e += 2 * m;
    s.ExogamOutputBufferLen = e;
    s.OutputBufferLen = (e + 1) / 2;
    ++s.Block_Event_Count;
    pos += m;
  } while (pos < n);
}

void OutputWriter::write_mbs(int stream, const uint32_t* words, int n, int kind) {
  if (kind != 1) {
    // Go (14) and stop (15) markers: 12 bytes, no event.
    if (!fits(s_[stream], 16)) xfer_block(stream);
    if (!enabled(stream) || !fits(s_[stream], 16)) return;
    Stream& s = s_[stream];
    uint32_t* w = buffer(s.CurrentOutputBuffer) + s.OutputBufferLen;
    w[0] = 2;
    w[1] = 0;
    uint16_t t[2] = {1, 10};
    std::memcpy(w + 2, t, 4);
    // Block_Event_Count is left alone, so xfer_block does not send a block that holds markers
    // only.
    s.OutputBufferLen += 3;
    return;
  }
  int pos = 0;
  do {
    int m = make_room(stream, n - pos);
    if (m < 0) return;
    Stream& s = s_[stream];
    uint32_t* w = buffer(s.CurrentOutputBuffer) + s.OutputBufferLen;
    // Counts the half-words after the first two words: 4 of the head and 2 per data word, so 8 for
    // m = 2.
    w[0] = static_cast<uint32_t>(2 * m + 4);
    w[1] = 0;
    uint16_t t[2] = {1, 10};
    std::memcpy(w + 2, t, 4);
    w[3] = 256;
    if (m > 0) std::memcpy(w + 4, words + pos, static_cast<size_t>(m) * 4);
    s.OutputBufferLen += 4 + m;
    ++s.Block_Event_Count;
    pos += m;
  } while (pos < n);
}

// Tarquen (with its header word) and raw events.  An empty group writes
// nothing but is counted.
void OutputWriter::write_plain(int stream, const uint32_t* words, int n, bool header) {
  if (n == 0) {
    bump(26);
    // With the count raised, xfer_block sends even a block that holds empty groups only.
    ++s_[stream].Block_Event_Count;
    return;
  }
  int pos = 0;
  while (pos < n) {
    int m = make_room(stream, n - pos);
    if (m <= 0) return;
    Stream& s = s_[stream];
    uint32_t* w = buffer(s.CurrentOutputBuffer) + s.OutputBufferLen;
    // The low half is the length in bytes with this word included: m = 2 gives 0xFFFF000C.
    if (header) *w++ = 0xFFFF0000u + static_cast<uint32_t>(4 * m + 4);
    std::memcpy(w, words + pos, static_cast<size_t>(m) * 4);
    s.OutputBufferLen += (header ? 1 : 0) + m;
    ++s.Block_Event_Count;
    pos += m;
  }
}

void OutputWriter::xfer_event(int code, const uint32_t* words, int nwords) {
  const int stream = (code >> 4) & 7;
  const int marker = code & 7;
  if (stream > 1 || !enabled(stream)) return;
  if (shared.trace && *shared.trace == 1)
    std::printf("xfer_event stream %d for event of length %d - output buffer contains %d\n", stream, nwords,
                s_[stream].OutputBufferLen);
  if (marker == 1 || marker == 2) {
    if (cfg_.format == 2) write_mbs(stream, nullptr, 0, marker == 1 ? 15 : 14);
    return;
  }
  if (marker != 0) return;
  if (nwords == 0 && shared.ignore_null && *shared.ignore_null == 1) {
    bump(26);
    return;
  }
  switch (cfg_.format) {
    case 1: write_exogam(stream, words, nwords); break;
    case 2: write_mbs(stream, words, nwords, 1); break;
    case 4: write_plain(stream, words, nwords, false); break;
    default: write_plain(stream, words, nwords, true); break;
  }
}

}  // namespace plosk::merge
