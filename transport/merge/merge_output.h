// The merge's output writer: packs each group of items as one event into
// the current output block in the chosen format (1 EXOGAM, 2 MBS, 3 Tarquen,
// 4 raw), closes full blocks with the format's end marker and sends them on
// the data link.  Two streams, each double-buffered; only stream 0 is
// written by the merge.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace plosk::merge {

// The sending side, so that the writer can be driven without a network.
class BlockSender {
 public:
  virtual ~BlockSender() = default;
  virtual int select_slot(int slot) = 0;                          // transferSetUser
  virtual int send(void* data, int stream, int length) = 0;       // transferTxData
  virtual int connected() = 0;                                    // transferStatus
};

// The transfer library as the sender.
std::unique_ptr<BlockSender> transfer_library_sender();

constexpr int kOutputBufferBytes = 65536;
constexpr int kOutputBuffers = 4;

struct OutputConfig {
  int format = 3;            // 1..4
  int xfer_mode = 3;         // XferMode
  int buffer_offset = 32;    // room kept in front of each buffer
  int data_length = 65504;   // Output_Buffer_Length: usable bytes of a block
};

// Where the writer reads and writes the variables it shares with the master.
struct OutputShared {
  int* tx_enable = nullptr;            // "DACQ_TxEnable" (stream 0)
  int* tx2_enable = nullptr;           // "DACQ_Tx2Enable" (stream 1)
  const int* ignore_null = nullptr;    // "DACQ_IgnoreNullEvents"
  const int* trace = nullptr;          // "DACQ_Trace"
  int* stats = nullptr;                // "MRGE_Stats"
};

class OutputWriter {
 public:
  OutputWriter();
  void configure(const OutputConfig& c);
  const OutputConfig& config() const { return cfg_; }
  OutputShared shared;
  BlockSender* sender = nullptr;

  // code: stream = (code >> 4) & 7, marker = code & 7 (0 the group, 1 stop,
  // 2 go).
  void xfer_event(int code, const uint32_t* words, int nwords);
  void xfer_block(int stream);
  void insert_block_header(int stream);
  void insert_block_trailer(int stream);
  // Go: block numbering restarts and the run's first block begins.
  void start_run();

  // State, for tests and the inspection action.
  int words_in_block(int stream) const { return s_[stream].OutputBufferLen; }
  int events_in_block(int stream) const { return s_[stream].Block_Event_Count; }
  const uint32_t* current_block(int stream) const { return buffer(s_[stream].CurrentOutputBuffer); }

 private:
  struct Stream {
    int CurrentOutputBuffer = 0;
    int OutputBufferLen = 0;        // 32-bit words
    int Block_Event_Count = 0;
    uint32_t Block_Sequence_Number = 0;
    int ExogamOutputBufferLen = 0;  // 16-bit words (EXOGAM)
  };
  uint32_t* buffer(int i) { return reinterpret_cast<uint32_t*>(area_.get() + i * kOutputBufferBytes + cfg_.buffer_offset); }
  const uint32_t* buffer(int i) const {
    return reinterpret_cast<const uint32_t*>(area_.get() + i * kOutputBufferBytes + cfg_.buffer_offset);
  }
  bool enabled(int stream) const;
  void bump(int counter, int by = 1);
  // Room for an event of `extra` bytes (end marker included) after the
  // block's words; sends the block when there is none.  False when even an
  // empty block cannot take it.
  bool fits(const Stream& s, int extra_bytes) const;
  int make_room(int stream, int extra_bytes);
  void write_exogam(int stream, const uint32_t* words, int n);
  void write_mbs(int stream, const uint32_t* words, int n, int kind);
  void write_plain(int stream, const uint32_t* words, int n, bool header);
  uint16_t* exogam16(int stream) { return reinterpret_cast<uint16_t*>(buffer(s_[stream].CurrentOutputBuffer)); }

  OutputConfig cfg_;
  std::unique_ptr<unsigned char[]> area_;  // 4 x 64 KiB
  std::array<Stream, 2> s_{};
  bool busy_ = false;
};

}  // namespace plosk::merge
