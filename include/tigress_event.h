// The records of a TIGRESS event file: a begin record, then events back to
// back, each an event header, a bank area header and the banks.  The fields
// are in the byte order of the machine that wrote the file; a reader
// decodes them field by field (byteorder.h), never by overlaying these
// structures on the bytes.  The structures give the layout and its offsets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tigress {

// Event header, 16 bytes.
struct buffer_header {
  int16_t eventid;     // 1: an event to translate; 0x8000: the begin record
  int16_t trigmask;
  int32_t serialnum;
  int32_t timestamp;
  int32_t datalen;     // bytes that follow the header
};
static_assert(sizeof(buffer_header) == 16);
static_assert(offsetof(buffer_header, trigmask) == 2 && offsetof(buffer_header, serialnum) == 4 &&
              offsetof(buffer_header, timestamp) == 8 && offsetof(buffer_header, datalen) == 12);

// Bank area header, 8 bytes, right after the event header.
struct allbank_header {
  int32_t allbanksize;  // bytes of banks that follow
  int32_t flags;
};
static_assert(sizeof(allbank_header) == 8 && offsetof(allbank_header, flags) == 4);

// Bank header, 8 bytes; a bank occupies 8 + datasize bytes rounded up to 8.
struct bank_header {
  char name[4];      // not terminated
  uint16_t datatype;  // 0 ends the processing of the event
  uint16_t datasize;  // bytes of bank data (unsigned: waveform banks exceed 32767)
};
static_assert(sizeof(bank_header) == 8 && offsetof(bank_header, datatype) == 4 &&
              offsetof(bank_header, datasize) == 6);

inline constexpr int kEventHeaderBytes = 24;  // event header + bank area header
inline constexpr int kBeginRecordId = 0x8000;
inline constexpr int kBeginRecordIdSwapped = 0x0080;
inline constexpr int kMaxEventSize = 524288;  // largest bank area
inline constexpr int kDefaultBlockLength = 32768;

inline constexpr int kChannels = 190;  // digitizer channels 0..189

// The WFD1 bank: int32 values for 190 channels and 6-word hit patterns.
namespace wfd1 {
inline constexpr int kTriggerNum = 0;
inline constexpr int kNumChan = 4;
inline constexpr int kNumPatternBits = 8;
inline constexpr int kNumPattern = 12;
inline constexpr int kNumPatternValue = 16;
inline constexpr int kPortHitpattern = 20;
inline constexpr int kPileupHitpattern = 44;
inline constexpr int kChargeHitpattern = 68;
inline constexpr int kCharge = 92;
inline constexpr int kCfdHitpattern = 852;
inline constexpr int kCfd = 876;
inline constexpr int kTimestampHitpattern = 1636;
inline constexpr int kTimestamp = 1660;
inline constexpr int kTimestampUpHitpattern = 2420;
inline constexpr int kTimestampUp = 2444;
inline constexpr int kLivetimeHitpattern = 3204;
inline constexpr int kLivetime = 3228;
inline constexpr int kTrigReqHitpattern = 3988;
inline constexpr int kTrigReq = 4012;
inline constexpr int kBytes = 4772;  // the whole layout
static_assert(kCharge + 4 * kChannels == kCfdHitpattern && kCfd + 4 * kChannels == kTimestampHitpattern &&
              kTrigReq + 4 * kChannels == kBytes && kPortHitpattern + 24 == kPileupHitpattern);
}  // namespace wfd1

// The WFDW bank: num_chan (int16), trace_length[num_chan] (int16), then the
// 16-bit samples of channel n from 320 * n bytes after the list.
namespace wfdw {
inline constexpr int kSlotSamples = 160;
inline constexpr int kSlotBytes = 2 * kSlotSamples;
}  // namespace wfdw

}  // namespace tigress
