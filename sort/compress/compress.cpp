/*
 * Packs an array of 65536 one-byte counts into a word stream and expands it again. compress sums
 * the counts of a middle range and picks the method: nothing at all for a zero sum, compress_1a
 * for a small one, the adaptive range coder for the rest. The top four bits of the first byte tell
 * decompress which method to undo. Coder and decoder each keep four frequency models, chosen by
 * the preceding count, and must update them in exactly the same order to stay in step.
 */
#include <cstdio>
#include <vector>

#include "countpack.h"
#include "qsmodel.h"
#include "rangecod.h"

namespace {

constexpr int kValues = 65536;
constexpr int kMaxWords = 65536;
// One byte less than 65536 words, because the header byte goes in front: 4 * 65536 - 1 = 262143.
constexpr int kArithCapacity = 4 * kMaxWords - 1;
constexpr int kLgTot = 15;
constexpr int kContexts = 4;
constexpr unsigned kDamaged = 65537;

// The count before v, capped at 3, selects the model: a preceding 7 gives context 3, and v = 0
// uses context 0.
int context_of(const unsigned char* counts, int v) {
  int prev = v > 0 ? counts[v - 1] : 0;
  return prev < kContexts - 1 ? prev : kContexts - 1;
}

// Takes the first row whose minimum the sum reaches, so the rows must stay in falling order. A sum
// of 200 misses 371 but reaches 176 and gives 7.
int width_for(long sum) {
  static const struct { long min; int b; } rows[] = {
      {1676, 4}, {756, 5}, {371, 6}, {176, 7}, {86, 8}, {46, 9}, {22, 10}, {11, 11}, {1, 12}};
  for (auto& r : rows)
    if (sum >= r.min) return r.b;
  return 12;
}

}  // namespace

extern "C" int compress_arith(const unsigned char* counts, unsigned char* out, int* length) {
  std::vector<cz::qsmodel> m(kContexts);
  for (auto& q : m) cz::initqsmodel(&q, 256, kLgTot, 2000, nullptr, 1);
  cz::rangecoder rc;
  rc.set_output(out, kArithCapacity);
  cz::start_range_encoding(&rc, 0, 0);
  for (int v = 0; v < kValues; ++v) {
    cz::qsmodel* q = &m[static_cast<std::size_t>(context_of(counts, v))];
    int sy_f, lt_f;
    // The frequencies are fetched before the model learns the count, as the decoder can only
    // update after it knows the symbol.
    cz::qsgetfreq(q, counts[v], &sy_f, &lt_f);
    cz::encode_shift(&rc, static_cast<uint32_t>(sy_f), static_cast<uint32_t>(lt_f), kLgTot);
    cz::qsupdate(q, counts[v]);
  }
  cz::done_range_encoding(&rc);
  // The stream did not fit into kArithCapacity bytes; length is then left unset.
  if (rc.overflowed()) return -1;
  *length = static_cast<int>(rc.outpos);
  return 0;
}

// Adds the decoded counts to what the array holds, so a caller wanting just this stream must clear
// it first. On return length is 0, or kDamaged when the input ran out too early; the return value
// is 0 in both cases.
extern "C" int decompress_arith(unsigned char* counts, const unsigned char* in, int* length,
                                int /*header*/) {
  std::vector<cz::qsmodel> m(kContexts);
  for (auto& q : m) cz::initqsmodel(&q, 256, kLgTot, 2000, nullptr, 0);
  cz::rangecoder rc;
  std::size_t len = *length > 0 ? static_cast<std::size_t>(*length) : 0;
  rc.set_input(in, len);
  cz::start_range_decoding(&rc);
  int prev = 0;  // decoded count of the previous value: the model's context
  for (int v = 0; v < kValues; ++v) {
    cz::qsmodel* q = &m[static_cast<std::size_t>(prev < kContexts - 1 ? prev : kContexts - 1)];
    int lt = static_cast<int>(cz::decode_culshift(&rc, kLgTot));
    int sym = cz::qsgetsym(q, lt);
    int sy_f, lt_f;
    cz::qsgetfreq(q, sym, &sy_f, &lt_f);
    cz::decode_update(&rc, static_cast<uint32_t>(sy_f), static_cast<uint32_t>(lt_f), 1u << kLgTot);
    cz::qsupdate(q, sym);
    counts[v] = static_cast<unsigned char>(counts[v] + sym);  // decoding adds
    // The context is the decoded symbol, not counts[v], which may include earlier contents and
    // would pick a different model than the coder did.
    prev = sym;
    // Reading up to four bytes beyond the end is tolerated; more means damage. Counts added up to
    // here remain in the array.
    if (rc.inpos > len + 4) {
      *length = static_cast<int>(kDamaged);
      return 0;
    }
  }
  cz::done_range_decoding(&rc);
  *length = rc.inpos > len + 4 ? static_cast<int>(kDamaged) : 0;
  return 0;
}

extern "C" int compress(const unsigned char* counts, unsigned int* out, int* length) {
  long sum = 0;
  // Only 0x6000 to 0x9FFF is examined: an array whose counts all lie outside it is stored as
  // empty.
  for (int v = 0x6000; v <= 0x9FFF; ++v) sum += counts[v];
  if (sum == 0) {
    *length = 0;
    return 0;
  }
  if (sum <= 3125) return compress_1a(counts, out, length, width_for(sum));
  // Header byte, then the coder's bytes, packed into words from the most
  // significant end like every stream of this format.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(kArithCapacity) + 4, 0);
  bytes[0] = 0x20;
  int len = 0;
  if (compress_arith(counts, bytes.data() + 1, &len) != 0) {
    std::printf("Output buffer full\n");
    return -1;
  }
  // Header byte plus len, rounded up to whole words: len = 10 makes 11 bytes and gives 12. The
  // zero-filled vector supplies the padding.
  int total = (len + 4) & ~3;
  for (int w = 0; w < total / 4; ++w) {
    const unsigned char* p = bytes.data() + 4 * w;
    out[w] = (static_cast<unsigned int>(p[0]) << 24) | (static_cast<unsigned int>(p[1]) << 16) |
             (static_cast<unsigned int>(p[2]) << 8) | p[3];
  }
  *length = total;
  return 0;
}

extern "C" int decompress(unsigned char* counts, const unsigned int* in, int length) {
  if (length <= 0) return 0;  // an array with nothing in the examined range
  unsigned h = in[0] >> 24;
  // Matches the 0x20 that compress writes as its header byte.
  if (h >> 4 == 2) {
    int words = (length + 3) / 4;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(words) * 4);
    for (int w = 0; w < words; ++w) {
      bytes[4 * w] = static_cast<unsigned char>(in[w] >> 24);
      bytes[4 * w + 1] = static_cast<unsigned char>(in[w] >> 16);
      bytes[4 * w + 2] = static_cast<unsigned char>(in[w] >> 8);
      bytes[4 * w + 3] = static_cast<unsigned char>(in[w]);
    }
    // Leaves out the header byte but still includes any padding bytes.
    int len = length - 1;
    decompress_arith(counts, bytes.data() + 1, &len, static_cast<int>(h));
    // Above 65535 means kDamaged, which is printed while the return value stays 0.
    if (len > 65535) std::printf("Decompress-arith ret code %d", len);
    return 0;
  }
  if (h >> 4 == 1) {
    int r = decompress_1a(counts, in, length, static_cast<int>(h & 15));
    if (r != 0) std::printf("Derunpack ret code %d", r);
    return 0;
  }
  // Headers from 0xF0 up are accepted without changing the counts; other unknown ones give -1.
  if (h >= 0xF0) return 0;
  return -1;
}
