#include "czblock.h"

#include <cstring>
#include <memory>

#include "byteorder.h"
#include "qsmodel.h"
#include "rangecod.h"

namespace cz {
namespace {

constexpr int kSymbols = 257;
constexpr int kEndSymbol = 256;
constexpr int kLgTotf = 12;
constexpr int kTotf = 1 << kLgTotf;
constexpr int kTargetRescale = 2000;

// The 256 models of one direction.  Every block starts from reset models;
// a model is reset when a block first uses it, which gives the same result
// as resetting all 256 at the start of the block and saves that work for
// the contexts a block never meets.
struct ModelSet {
  explicit ModelSet(int compress) : compress(compress) {
    initqsmodel(&fresh, kSymbols, kLgTotf, kTargetRescale, nullptr, compress);
    for (auto& m : models) m = fresh;
    for (auto& g : generation) g = 0;
  }
  void reset() { ++current; }
  // A reset model is a copy of the fresh one: a reset leaves nothing of
  // what the model learnt, so all reset models are alike.
  qsmodel* model(unsigned context) {
    if (generation[context] != current) {
      models[context] = fresh;
      generation[context] = current;
    }
    return &models[context];
  }
  void prefetch(unsigned context) const {
    if (context < 256) __builtin_prefetch(&models[context]);
  }
  int compress;
  uint64_t current = 0;
  qsmodel fresh;
  qsmodel models[256];
  uint64_t generation[256];
};

struct ThreadState {
  std::unique_ptr<ModelSet> enc, dec;
  bool enc_fresh = false, dec_fresh = false;
  uint32_t coder_output = 0;
  std::size_t decoder_read = 0;
};
thread_local ThreadState state;

ModelSet& models_for(int compress) {
  auto& set = compress ? state.enc : state.dec;
  bool& fresh = compress ? state.enc_fresh : state.dec_fresh;
  if (!set) {
    set = std::make_unique<ModelSet>(compress);
    fresh = true;
  }
  if (fresh)
    fresh = false;  // just created: already reset
  else
    set->reset();
  return *set;
}

}  // namespace

void store_cz_header(unsigned char* p, uint32_t payload_length) {
  std::memset(p, 0, kCzHeaderSize);
  std::memcpy(p, kCzName, 8);
  uint16_t one = 1;
  std::memcpy(p + 16, &one, 2);
  std::memcpy(p + 20, &payload_length, 4);
}

CzHeader load_cz_header(const unsigned char* p, uint32_t* payload_length) {
  if (std::memcmp(p, kCzName, 8) != 0) return CzHeader::kNotCompressed;
  uint16_t order;
  uint32_t len;
  std::memcpy(&order, p + 16, 2);
  std::memcpy(&len, p + 20, 4);
  if (order == 256)
    len = plosk::bswap32(len);
  else if (order != 1)
    return CzHeader::kBadOrder;
  *payload_length = len;
  return CzHeader::kOk;
}

uint32_t last_coder_output() { return state.coder_output; }
std::size_t last_decoder_read() { return state.decoder_read; }

}  // namespace cz

using namespace cz;

extern "C" void do_compress_init(int compress) {
  auto& set = compress ? state.enc : state.dec;
  set = std::make_unique<ModelSet>(compress);
  (compress ? state.enc_fresh : state.dec_fresh) = true;
}

extern "C" void do_compress_reinit(void) {
  if (state.enc) state.enc->reset();
  if (state.dec) state.dec->reset();
}

extern "C" void do_compress_tidy(void) {
  state.enc.reset();
  state.dec.reset();
}

extern "C" int do_compress(const unsigned char* input, unsigned char* output, int* length,
                           int outcap) {
  ModelSet& set = models_for(1);
  rangecoder rc;
  rc.set_output(output, outcap > 0 ? static_cast<std::size_t>(outcap) : 0);
  start_range_encoding(&rc, 0, 0);
  int n = *length > 0 ? *length : 0;
  unsigned prev = 0;
  int sy_f, lt_f;
  for (int i = 0; i < n; ++i) {
    unsigned b = input[i];
    qsmodel* m = set.model(prev);
    qsgetfreq(m, static_cast<int>(b), &sy_f, &lt_f);
    encode_shift(&rc, static_cast<uint32_t>(sy_f), static_cast<uint32_t>(lt_f), kLgTotf);
    qsupdate(m, static_cast<int>(b));
    prev = b;
  }
  qsgetfreq(set.model(prev), kEndSymbol, &sy_f, &lt_f);
  encode_shift(&rc, static_cast<uint32_t>(sy_f), static_cast<uint32_t>(lt_f), kLgTotf);
  done_range_encoding(&rc);
  state.coder_output = static_cast<uint32_t>(rc.outpos);
  int produced = static_cast<int>(rc.outpos);
  int stored = stored_payload_length(produced);
  if (stored < produced && !decodes_without_last_bytes(rc, produced - stored)) stored = (produced + 3) & ~3;
  if (rc.overflowed() || stored > outcap) return kCzOutputFull;
  if (stored > produced) std::memset(output + produced, 0, static_cast<std::size_t>(stored - produced));
  *length = stored;
  return kCzOk;
}

extern "C" int do_decompress(const unsigned char* input, unsigned char* output, int* length,
                             int inlen, int outcap) {
  ModelSet& set = models_for(0);
  rangecoder rc;
  rc.set_input(input, inlen > 0 ? static_cast<std::size_t>(inlen) : 0);
  // A sound payload ends at most kPayloadSlack bytes short of the coder's
  // output; reading further means the payload is damaged.
  const std::size_t read_limit = rc.inlen + kPayloadSlack;
  start_range_decoding(&rc);
  int pos = 0;
  int result = kCzOk;
  unsigned prev = 0;
  for (;;) {
    qsmodel* m = set.model(prev);
    int v = static_cast<int>(decode_culshift(&rc, kLgTotf));
    int sym = qsgetsym(m, v);
    // The next symbol's model is this symbol's: its first lines are on the
    // way while this one's update is made.
    set.prefetch(static_cast<unsigned>(sym));
    int sy_f, lt_f;
    qsgetfreq(m, sym, &sy_f, &lt_f);
    decode_update(&rc, static_cast<uint32_t>(sy_f), static_cast<uint32_t>(lt_f), kTotf);
    if (sym == kEndSymbol) break;
    if (rc.inpos > read_limit) {
      result = kCzInputOverrun;
      break;
    }
    if (pos >= outcap) {
      result = kCzOutputFull;
      break;
    }
    output[pos++] = static_cast<unsigned char>(sym);
    qsupdate(m, sym);
    prev = static_cast<unsigned>(sym);
  }
  if (result == kCzOk) {
    done_range_decoding(&rc);
    if (rc.inpos > read_limit) result = kCzInputOverrun;
  }
  state.decoder_read = rc.inpos;
  *length = pos;
  return result;
}
