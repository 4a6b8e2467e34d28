// Run-length coder: exact stream bytes for fixed inputs, round trips of
// random and adversarial buffers, and bounded decoding of bad streams.
#include "rle.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A buffer whose last byte is followed by an inaccessible page, so any read
// or write past its end faults at once.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t size) : size_(size)
    {
        const std::size_t page = sysconf(_SC_PAGESIZE);
        data_pages_ = (size + page - 1) / page * page;
        map_len_ = data_pages_ + page;
        void *p = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        base_ = static_cast<unsigned char *>(p);
        if (mprotect(base_ + data_pages_, page, PROT_NONE) != 0)
            throw std::runtime_error("mprotect failed");
    }
    GuardedBuffer(const Bytes &content) : GuardedBuffer(content.size())
    {
        if (!content.empty())
            std::memcpy(data(), content.data(), content.size());
    }
    ~GuardedBuffer() { munmap(base_, map_len_); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    unsigned char *data() { return base_ + data_pages_ - size_; }
    std::size_t size() const { return size_; }
    Bytes bytes(std::size_t n) { return Bytes(data(), data() + n); }

private:
    std::size_t size_, data_pages_, map_len_;
    unsigned char *base_;
};

Bytes compress(const Bytes &in)
{
    Bytes out(RLE_MaxCompressedSize(in.size()));
    const std::uint32_t n = RLE_Compress(in.data(), out.data(), in.size());
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}

std::string hex(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (unsigned char c : b) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

Bytes run(std::size_t n, unsigned char v) { return Bytes(n, v); }

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Every byte value `times` times in a row, in ascending order: the marker is
// then 0x00 and its runs are 0x00 repeated `times` times.
Bytes every_value(unsigned times)
{
    Bytes b;
    for (unsigned v = 0; v < 256; ++v)
        b.insert(b.end(), times, static_cast<unsigned char>(v));
    return b;
}

// Decodes into a buffer of exactly `expected` bytes placed against a guard
// page, with the stream against another, and checks the result.
void expect_round_trip(const Bytes &input)
{
    const Bytes stream = compress(input);
    if (input.empty()) {
        EXPECT_TRUE(stream.empty());
        return;
    }
    ASSERT_LE(stream.size(), RLE_MaxCompressedSize(input.size()));
    GuardedBuffer in(stream);
    GuardedBuffer out(input.size());
    const std::int64_t n =
        RLE_Uncompress(in.data(), out.data(), stream.size(), input.size());
    ASSERT_EQ(n, static_cast<std::int64_t>(input.size()));
    EXPECT_TRUE(out.bytes(input.size()) == input);
}

struct Vector {
    const char *what;
    Bytes input;
    std::string stream;
};

// Streams below are whole: the marker byte, then the tokens.
TEST(RleCoder, FixedVectorsGiveTheStreamFormat)
{
    const Bytes every_once = every_value(1);
    std::string every_once_stream = "00 00 00";
    for (unsigned v = 1; v < 256; ++v) {
        char buf[4];
        std::snprintf(buf, sizeof buf, " %02X", v);
        every_once_stream += buf;
    }
    const Vector vectors[] = {
        {"four equal bytes", run(4, 0x61), "00 00 03 61"},
        {"no repeats", {0x61, 0x62, 0x63}, "00 61 62 63"},
        {"one byte", {0x61}, "00 61"},
        {"two equal bytes", run(2, 0x61), "00 61 61"},
        {"three equal bytes are literals", run(3, 0x61), "00 61 61 61"},
        {"five equal bytes", run(5, 0x61), "00 00 04 61"},
        {"run of 128", run(128, 0x61), "00 00 7F 61"},
        {"run of 129", run(129, 0x61), "00 00 80 80 61"},
        {"run of 32768", run(32768, 0x61), "00 00 FF FF 61"},
        {"run of 32769", run(32769, 0x61), "00 00 FF FF 61 61"},
        {"run of 32772", run(32772, 0x61), "00 00 FF FF 61 00 03 61"},
        {"run of 65536", run(65536, 0x61), "00 00 FF FF 61 00 FF FF 61"},
        {"run ended by another byte", cat({run(4, 0x61), {0x62}}),
         "00 00 03 61 62"},
        {"runs back to back", cat({run(4, 0x61), run(4, 0x62)}),
         "00 00 03 61 00 03 62"},
        {"literal then run", cat({{0x62}, run(4, 0x61), {0x62}}),
         "00 62 00 03 61 62"},
        {"ties pick the lowest value", {0x00, 0x01}, "02 00 01"},
        {"marker is the rarest value",
         cat({run(1, 0x00), run(2, 0x01), run(3, 0x02)}),
         // Every value above 2 occurs 0 times: M = 0x03.
         "03 00 01 01 02 02 02"},
        {"every value once", every_once, every_once_stream},
    };
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.what);
        EXPECT_EQ(hex(compress(v.input)), v.stream);
        expect_round_trip(v.input);
    }
    EXPECT_EQ(compress(every_once).size(), 258u);
}

TEST(RleCoder, MarkerRunsOfOneTwoThreeAndMore)
{
    // Each value k times: M = 0x00 and its run has length k.
    const struct {
        unsigned times;
        std::string head; // the stream up to the first non-marker token
    } cases[] = {
        {1, "00 00 00 01"},
        {2, "00 00 01 01 01"},
        {3, "00 00 02 01 01 01"},
        {4, "00 00 03 00 00 03 01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.times);
        const Bytes input = every_value(c.times);
        const std::string stream = hex(compress(input));
        EXPECT_EQ(stream.substr(0, c.head.size()), c.head);
        expect_round_trip(input);
    }
}

TEST(RleCoder, EmptyInputWritesNothing)
{
    unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(RLE_Compress(nullptr, out, 0), 0u);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(RLE_Uncompress(out, out, 0, 4), 0);
    EXPECT_EQ(out[0], 0xAA);
}

TEST(RleCoder, DecodesEveryTokenForm)
{
    const Bytes stream = {0x07,                   // marker
                          0x41,                   // literal
                          0x07, 0x00,             // one marker byte
                          0x07, 0x02,             // three marker bytes
                          0x07, 0x03, 0x42,       // four B
                          0x07, 0x7F, 0x43,       // 128 C
                          0x07, 0x81, 0x00, 0x44, // 257 D
                          0x07, 0x05, 0x07};      // six marker bytes
    const Bytes expected = cat({{0x41}, run(1, 7), run(3, 7), run(4, 0x42),
                                run(128, 0x43), run(257, 0x44), run(6, 7)});
    GuardedBuffer in(stream);
    GuardedBuffer out(expected.size());
    ASSERT_EQ(RLE_Uncompress(in.data(), out.data(), stream.size(),
                             expected.size()),
              static_cast<std::int64_t>(expected.size()));
    EXPECT_TRUE(out.bytes(expected.size()) == expected);
}

TEST(RleCoder, AdversarialBuffersRoundTrip)
{
    std::vector<Bytes> inputs;
    for (std::size_t n : {1, 2, 3, 4, 5, 127, 128, 129, 130, 32767, 32768,
                          32769, 32770, 65535, 65536, 65537, 100000})
        for (unsigned char v : {0x00, 0x61, 0xFF})
            inputs.push_back(run(n, v));
    // No repeats at all: 0, 1, ..., 255, 0, 1, ...
    for (std::size_t n : {255, 256, 257, 4096, 70001}) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<unsigned char>(i);
        inputs.push_back(b);
    }
    // Runs at and around the limit, alternating values, with lone bytes.
    for (std::size_t n : {32767, 32768, 32769})
        inputs.push_back(cat({run(n, 1), run(n, 2), {3}, run(n, 1), {1}}));
    // Runs of the marker itself (every value present, 0x00 rarest or tied).
    for (std::size_t n : {5, 128, 129, 32768, 32769})
        inputs.push_back(cat({every_value(n), run(n, 0x00)}));
    // Short runs of every length mixed, so every branch meets every length.
    {
        Bytes b;
        for (unsigned len = 1; len <= 300; ++len)
            b.insert(b.end(), len, static_cast<unsigned char>(len));
        inputs.push_back(b);
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE("input " + std::to_string(i) + " of size " +
                     std::to_string(inputs[i].size()));
        expect_round_trip(inputs[i]);
    }
}

TEST(RleCoder, RandomBuffersRoundTrip)
{
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t size = trial < 50 ? trial : rng() % 20000;
        // Alphabets from 1 to 256 values, with runs of random length, so
        // that markers, short runs and long runs all occur.
        const unsigned alphabet = 1 + rng() % 256;
        const unsigned max_run = 1 + rng() % (trial % 3 == 0 ? 2 : 600);
        Bytes b;
        while (b.size() < size) {
            const unsigned char v = rng() % alphabet;
            const std::size_t len =
                std::min<std::size_t>(1 + rng() % max_run, size - b.size());
            b.insert(b.end(), len, v);
        }
        SCOPED_TRACE("trial " + std::to_string(trial));
        expect_round_trip(b);
    }
}

TEST(RleCoder, TruncatedStreamsStayInsideTheirBuffers)
{
    const Bytes input = cat({every_value(1), run(300, 0x41), run(5, 0x42),
                             run(2, 0x00), {0x43}, run(40000, 0x44)});
    const Bytes stream = compress(input);
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        SCOPED_TRACE("stream cut to " + std::to_string(cut));
        GuardedBuffer in(Bytes(stream.begin(), stream.begin() + cut));
        GuardedBuffer out(input.size());
        const std::int64_t n =
            RLE_Uncompress(in.data(), out.data(), cut, input.size());
        if (n == RLE_TRUNCATED)
            continue;
        // A cut between tokens decodes a prefix of the input.
        ASSERT_GE(n, 0);
        ASSERT_LE(n, static_cast<std::int64_t>(input.size()));
        EXPECT_TRUE(out.bytes(n) == Bytes(input.begin(), input.begin() + n));
    }
    // Each form of a token cut short is reported.
    const Bytes cut_tokens[] = {
        {0x07, 0x41, 0x07},             // marker without count
        {0x07, 0x07, 0x03},             // short run without symbol
        {0x07, 0x07, 0x85},             // long run without low byte
        {0x07, 0x07, 0x85, 0x00},       // long run without symbol
    };
    for (const Bytes &s : cut_tokens) {
        SCOPED_TRACE(hex(s));
        GuardedBuffer in(s);
        GuardedBuffer out(4096);
        EXPECT_EQ(RLE_Uncompress(in.data(), out.data(), s.size(), 4096),
                  RLE_TRUNCATED);
    }
}

TEST(RleCoder, SmallOutputBufferIsNeverOverrun)
{
    const Bytes input = cat({{0x01, 0x02}, run(1000, 0x41), {0x03}});
    const Bytes stream = compress(input);
    for (std::size_t room : {0, 1, 2, 3, 500, 1001, 1002}) {
        SCOPED_TRACE("room " + std::to_string(room));
        GuardedBuffer in(stream);
        GuardedBuffer out(room);
        EXPECT_EQ(RLE_Uncompress(in.data(), out.data(), stream.size(), room),
                  RLE_OVERFLOW);
    }
    // The largest run one token can give, into a buffer one byte short.
    const Bytes longest = {0x00, 0x00, 0xFF, 0xFF, 0x61};
    GuardedBuffer in(longest);
    GuardedBuffer out(32767);
    EXPECT_EQ(RLE_Uncompress(in.data(), out.data(), longest.size(), 32767),
              RLE_OVERFLOW);
}

// A robustness run: its assertion is that decoding garbage never crashes,
// stays inside the guarded buffers and reports a length within the room;
// what the garbage decodes to is not checked.
TEST(RleCoder, GarbageStreamsStayInsideTheirBuffers)
{
    std::mt19937 rng(777);
    for (int trial = 0; trial < 2000; ++trial) {
        Bytes s(rng() % 64);
        // A small alphabet makes markers, counts and long runs frequent.
        for (unsigned char &c : s)
            c = trial % 2 ? rng() % 4 : rng();
        const std::uint32_t room = rng() % 3 == 0 ? rng() % 16 : rng() % 70000;
        GuardedBuffer in(s);
        GuardedBuffer out(room);
        const std::int64_t n =
            RLE_Uncompress(in.data(), out.data(), s.size(), room);
        EXPECT_TRUE(n == RLE_TRUNCATED || n == RLE_OVERFLOW ||
                    (n >= 0 && n <= room));
    }
}

} // namespace
