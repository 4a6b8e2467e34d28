#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "vkngen.h"
#include "blockfile.h"
#include "czblock.h"
#include "rangecod.h"

using vkngen::random_bytes;

namespace {

using Bytes = std::vector<unsigned char>;

struct Coded {
  Bytes full;    // the coder's whole output
  Bytes stored;  // the stored payload
};

Coded encode(const Bytes& in) {
  Bytes out(cz::kMaxPayload + 16, 0xEE);
  int len = static_cast<int>(in.size());
  EXPECT_EQ(do_compress(in.data(), out.data(), &len, cz::kMaxPayload), cz::kCzOk);
  Coded c;
  c.full.assign(out.begin(), out.begin() + cz::last_coder_output());
  c.stored.assign(out.begin(), out.begin() + len);
  return c;
}

// Decodes a stored payload followed by three zero bytes, as readers do.
Bytes decode(const Bytes& payload, int* rc = nullptr, int outcap = cz::kMaxBlockContent) {
  Bytes in(payload);
  in.resize(payload.size() + 3, 0);
  Bytes out(static_cast<std::size_t>(outcap) + 64, 0xC5);
  int len = -1;
  int r = do_decompress(in.data(), out.data(), &len, static_cast<int>(payload.size()), outcap);
  for (std::size_t i = static_cast<std::size_t>(outcap); i < out.size(); ++i)
    EXPECT_EQ(out[i], 0xC5) << "decoder wrote past its output at " << i;
  if (rc) *rc = r;
  else EXPECT_EQ(r, cz::kCzOk);
  return Bytes(out.begin(), out.begin() + std::max(len, 0));
}

uint64_t fnv1a(const Bytes& b) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A block as the tools code it: header and data.
Bytes block_of(const Bytes& data) {
  Bytes b(24 + data.size());
  blockfile::store_header(b.data(), blockfile::data_header(static_cast<int32_t>(data.size()), 3));
  if (!data.empty()) std::memcpy(b.data() + 24, data.data(), data.size());
  return b;
}

Bytes vkn_block(int size, uint64_t seed) { return block_of(vkngen::block_data(size, seed)); }

// Every pair of byte values once (an order-1 de Bruijn sequence): each
// context sees every successor, the worst case for the models.
Bytes de_bruijn_pairs() {
  Bytes s;
  s.reserve(65536);
  // Euler circuit over the complete digraph with loops on 256 nodes.
  std::vector<int> next(256, 0);
  std::vector<int> stack = {0};
  std::vector<int> circuit;
  while (!stack.empty()) {
    int v = stack.back();
    if (next[v] < 256) {
      stack.push_back(next[v]++);
    } else {
      circuit.push_back(v);
      stack.pop_back();
    }
  }
  for (auto it = circuit.rbegin(); it != circuit.rend() && s.size() < 65536; ++it)
    s.push_back(static_cast<unsigned char>(*it));
  return s;
}

}  // namespace

TEST(CzCoder, HandDerivedVectors) {
  // Empty input: symbol 256 of model 0 (cumulative 4081, frequency 15)
  // leaves low 0x7F880000: one pending byte, closing t = 0x10, count 6.
  Coded e = encode({});
  EXPECT_EQ(e.full, (Bytes{0x00, 0xFF, 0x10, 0x00, 0x00, 0x06}));
  EXPECT_EQ(e.stored, (Bytes{0x00, 0xFF, 0x10, 0x00}));
  EXPECT_EQ(decode(e.stored), Bytes{});
  EXPECT_EQ(cz::last_decoder_read(), 6u);
  // One zero byte: frequency 16 at 0 gives range 2^23, one byte 0 goes out,
  // then the end symbol as above; count 7.
  Coded z = encode({0});
  EXPECT_EQ(z.full, (Bytes{0x00, 0x00, 0xFF, 0x10, 0x00, 0x00, 0x07}));
  EXPECT_EQ(z.stored, (Bytes{0x00, 0x00, 0xFF, 0x10}));
  EXPECT_EQ(decode(z.stored), Bytes{0});
}

TEST(CzCoder, RoundTripsRealisticRandomAndAdversarialBlocks) {
  struct Case {
    const char* what;
    Bytes in;
  };
  Bytes ramp(65536), runs(65536);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<unsigned char>(i);
  for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = (i / 4000) % 2 ? 0xFF : static_cast<unsigned char>(i * 7919 >> 3);
  Bytes skew = Bytes(40000, 0x41);
  Bytes tail = random_bytes(25536, 9);
  skew.insert(skew.end(), tail.begin(), tail.end());
  std::vector<Case> cases = {
      {"header only", block_of({})},
      {"all-zero 16 KiB block", block_of(Bytes(16360, 0))},
      {"all-zero 32 KiB block", block_of(Bytes(32744, 0))},
      {"all-zero 64 KiB block", block_of(Bytes(65512, 0))},
      {"random 16 KiB block", block_of(random_bytes(16360, 1))},
      {"random 32 KiB block", block_of(random_bytes(32744, 2))},
      {"random 64 KiB block", block_of(random_bytes(65512, 3))},
      {"VKN 16 KiB", vkn_block(16384, 1)},
      {"VKN 32 KiB", vkn_block(32768, 2)},
      {"VKN 64 KiB", vkn_block(65536, 3)},
      {"all pairs once", de_bruijn_pairs()},
      {"ramp", ramp},
      {"runs and noise", runs},
      {"one symbol then random", skew},
      {"0xFF only", Bytes(65536, 0xFF)},
  };
  for (int n = 1; n < 9; ++n) cases.push_back({"short random", random_bytes(static_cast<std::size_t>(n), 100 + n)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Coded k = encode(c.in);
    ASSERT_GE(k.full.size(), 6u);
    EXPECT_EQ(k.stored.size() % 4, 0u);
    EXPECT_EQ(k.stored[0], 0);
    EXPECT_EQ(k.stored.size(), static_cast<std::size_t>(cz::stored_payload_length(static_cast<int>(k.full.size()))));
    // Stored with the count bytes left out, read back as zeros.
    EXPECT_EQ(decode(k.stored), c.in);
    // The decoder, final normalisation included, reads the coder's whole output.
    EXPECT_EQ(cz::last_decoder_read(), k.full.size());
    // The whole output decodes as well.
    Bytes padded = k.full;
    padded.resize((padded.size() + 3) & ~std::size_t{3}, 0);
    EXPECT_EQ(decode(padded), c.in);
  }
}

TEST(CzCoder, OutputsOf64KiBAndMoreKeepTheirCount) {
  // Incompressible 64 KiB blocks grow past 65536 bytes; the count's first
  // byte is then 1 and the stored length is rounded up with zero padding.
  Bytes in = de_bruijn_pairs();
  Coded k = encode(in);
  ASSERT_GE(k.full.size(), 65536u);
  EXPECT_GE(k.stored.size(), k.full.size());
  EXPECT_LT(k.stored.size(), k.full.size() + 4);
  EXPECT_EQ(k.full[k.full.size() - 3], (k.full.size() >> 16) & 0xFF);
  EXPECT_EQ(decode(k.stored), in);
  EXPECT_EQ(cz::stored_payload_length(65535), 65532);
  EXPECT_EQ(cz::stored_payload_length(65537), 65540);
  EXPECT_EQ(cz::stored_payload_length(65536), 65536);
}

// The block that the fuzz corpus input count_bytes_needed.cz decodes to: its
// coder output ends in the count bytes 00 02 D6, and the coder's final low
// lies so little above t's place that the value read with the last two as
// zeros falls below it (the block came back a byte longer).  Such an output
// is stored whole, zero-padded.
TEST(CzCoder, CountBytesTheLastSymbolNeedsAreStored) {
  std::ifstream in(PLOSK_CZ_CORPUS "/count_bytes_needed.cz", std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t length = 0;
  ASSERT_GT(file.size(), 24u);
  ASSERT_EQ(cz::load_cz_header(file.data(), &length), cz::CzHeader::kOk);
  const Bytes payload(file.begin() + 24, file.begin() + 24 + std::min<std::size_t>(length, file.size() - 24));
  const Bytes block = decode(payload);
  ASSERT_EQ(block.size(), 756u);
  Coded k = encode(block);
  ASSERT_EQ(k.full.size(), 726u);
  EXPECT_EQ(k.full[723], 0x00);
  EXPECT_EQ(k.full[724], 0x02);
  EXPECT_EQ(k.full[725], 0xD6);
  EXPECT_EQ(k.stored.size(), 728u);
  EXPECT_EQ(decode(k.stored), block);
  EXPECT_EQ(cz::last_decoder_read(), k.full.size());
}

TEST(CzCoder, PinnedEncoderOutput) {
  // Fixed inputs, fixed outputs: a change of the coder or the models shows
  // here.  (The VKN block comes from the generator, whose distributions are
  // those of this C++ library.)
  struct Case {
    const char* what;
    Bytes in;
    std::size_t stored;
    uint64_t hash;
  };
  const Case cases[] = {
      {"VKN 32 KiB seed 1", vkn_block(32768, 1), 31268u, 0x60669016a69a823bull},
      {"random 16 KiB seed 42", block_of(random_bytes(16360, 42)), 16816u, 0xccac29946c03eae0ull},
      {"all-zero 64 KiB", block_of(Bytes(65512, 0)), 852u, 0x85b2a8455f68e543ull},
  };
  for (const auto& c : cases) {
    Coded k = encode(c.in);
    EXPECT_EQ(k.stored.size(), c.stored) << c.what;
    EXPECT_EQ(fnv1a(k.stored), c.hash) << c.what << std::hex << " 0x" << fnv1a(k.stored);
  }
}

TEST(CzCoder, EveryBlockStartsFromFreshModels) {
  Bytes a = vkn_block(16384, 5), b = block_of(random_bytes(9000, 6));
  Coded b_first = encode(b);
  encode(a);
  EXPECT_EQ(encode(b).stored, b_first.stored);
  // Another thread has its own models and gets the same bytes.
  Bytes other;
  std::thread t([&] { other = encode(b).stored; do_compress_tidy(); });
  t.join();
  EXPECT_EQ(other, b_first.stored);
  // Decoding a after b in this thread is unaffected, and a tidy in between too.
  EXPECT_EQ(decode(encode(a).stored), a);
  do_compress_tidy();
  EXPECT_EQ(decode(b_first.stored), b);
}

TEST(CzCoder, DamagedPayloadsNeverReadOrWriteOutsideTheBuffers) {
  Bytes block = vkn_block(65536, 11);
  Coded k = encode(block);
  std::mt19937_64 r(99);
  int errors = 0, wrong = 0;
  for (int iter = 0; iter < 300; ++iter) {
    Bytes p = k.stored;
    switch (iter % 3) {
      case 0:  // bit flips
        for (int f = 0; f < 1 + iter % 5; ++f) p[r() % p.size()] ^= static_cast<unsigned char>(1u << (r() % 8));
        break;
      case 1:  // cut short
        p.resize(1 + r() % p.size());
        break;
      case 2:  // garbage
        p = random_bytes(1 + r() % 70000, r());
        break;
    }
    int rc = 0;
    Bytes out = decode(p, &rc);
    EXPECT_LE(out.size(), static_cast<std::size_t>(cz::kMaxBlockContent));
    if (rc != cz::kCzOk) ++errors;
    else if (out != block) ++wrong;
  }
  EXPECT_GT(errors, 0);
  // A small output buffer: refused, nothing written past it.
  int rc = 0;
  Bytes part = decode(k.stored, &rc, 1000);
  EXPECT_EQ(rc, cz::kCzOutputFull);
  EXPECT_EQ(part.size(), 1000u);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), block.begin()));
  // A small compressor output: refused, nothing written past it.
  Bytes out(600, 0xEE);
  int len = static_cast<int>(block.size());
  EXPECT_EQ(do_compress(block.data(), out.data(), &len, 500), cz::kCzOutputFull);
  for (std::size_t i = 500; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
}

TEST(CzCoder, CompressedHeaderInBothByteOrders) {
  unsigned char h[24];
  cz::store_cz_header(h, 0x12345678);
  EXPECT_EQ(std::memcmp(h, "WUXACOMP\0\0\0\0\0\0\0\0\x01\x00\x00\x00\x78\x56\x34\x12", 24), 0);
  uint32_t len = 0;
  EXPECT_EQ(cz::load_cz_header(h, &len), cz::CzHeader::kOk);
  EXPECT_EQ(len, 0x12345678u);
  // As a machine of the other order writes it.
  h[16] = 0; h[17] = 1;
  h[20] = 0x12; h[21] = 0x34; h[22] = 0x56; h[23] = 0x78;
  EXPECT_EQ(cz::load_cz_header(h, &len), cz::CzHeader::kOk);
  EXPECT_EQ(len, 0x12345678u);
  h[16] = 7; h[17] = 0;
  EXPECT_EQ(cz::load_cz_header(h, &len), cz::CzHeader::kBadOrder);
  std::memcpy(h, "WUXADATA", 8);
  EXPECT_EQ(cz::load_cz_header(h, &len), cz::CzHeader::kNotCompressed);
}

TEST(RangeCoder, FrequencyByteAndShortForms) {
  // Values coded with arbitrary totals, uniform bytes and shorts decode back.
  std::mt19937_64 r(5);
  struct Sym { uint32_t f, c, t; int kind; unsigned v; };
  std::vector<Sym> syms;
  for (int i = 0; i < 5000; ++i) {
    int kind = static_cast<int>(r() % 3);
    if (kind == 0) {
      uint32_t t = 2 + static_cast<uint32_t>(r() % 60000);
      uint32_t c = static_cast<uint32_t>(r() % t);
      uint32_t f = 1 + static_cast<uint32_t>(r() % (t - c));
      syms.push_back({f, c, t, 0, 0});
    } else {
      syms.push_back({0, 0, 0, kind, static_cast<unsigned>(r() % (kind == 1 ? 256 : 65536))});
    }
  }
  Bytes buf(100000);
  cz::rangecoder e;
  e.set_output(buf.data(), buf.size());
  cz::start_range_encoding(&e, 0, 0);
  for (auto& s : syms) {
    if (s.kind == 0) cz::encode_freq(&e, s.f, s.c, s.t);
    else if (s.kind == 1) cz::encode_byte(&e, s.v);
    else cz::encode_short(&e, s.v);
  }
  uint32_t n = cz::done_range_encoding(&e);
  ASSERT_FALSE(e.overflowed());
  EXPECT_EQ(n, e.outpos);
  cz::rangecoder d;
  d.set_input(buf.data(), e.outpos);
  EXPECT_EQ(cz::start_range_decoding(&d), 0);
  for (auto& s : syms) {
    if (s.kind == 0) {
      uint32_t v = cz::decode_culfreq(&d, s.t);
      ASSERT_GE(v, s.c);
      ASSERT_LT(v, s.c + s.f);
      cz::decode_update(&d, s.f, s.c, s.t);
    } else if (s.kind == 1) {
      ASSERT_EQ(cz::decode_byte(&d), s.v);
    } else {
      ASSERT_EQ(cz::decode_short(&d), s.v);
    }
  }
  cz::done_range_decoding(&d);
  EXPECT_EQ(d.inpos, e.outpos);
}
