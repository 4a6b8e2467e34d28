// The GOOSY plug-ins on the stand-in input host: the translator's event and
// subevent kinds as a table of cases, and the handlers' file headers, split
// events and byte orders, from disc files and from a labelled tape.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "goosy/goosy_gen.h"
#include "plugin_symbols.h"
#include "translator_bench.h"

namespace {

using goosy_test::Bytes;
using goosy_test::Data;
using goosy_test::Element;
using goosy_test::Order;
using plugin_bench::Entries;
using plugin_bench::Translated;
using plugin_bench::Words;
namespace g = goosy_test;

using plugin_bench::plugin_path;

// A block of the elements (as the handlers hand them on: whole elements
// only), closed by fewer than 8 zero bytes that make it whole 8-byte units.
std::vector<uint64_t> block(const std::vector<Element>& elements) {
  Data d;
  for (const Element& e : elements) d.add(e);
  while (d.bytes.size() % 8 != 0) d.bytes.push_back(0);
  return plugin_bench::block_of(d.bytes.data(), d.bytes.size());
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Goosy : public plugin_bench::DiscTest {
 protected:
  const char* plugin_name() const override { return "ZQsortInputGoosyDisc"; }
};

const g::VmeEntry kVme{0x0D, 1, {{0x1234, 0xE005}, {0xE007, 0xE006}}};
const std::vector<g::CamacWord> kCamac = {{0, 3, 0x0123}, {1, 2, 0x5ABC}};
// Groups 152 (card 1, field 0), 154 and 155 (field 1, both channels), 24
// (station 3), 21 (station 2, channel 5), then group 200 of x and y.
const Words kType10 = {0xFFFF, 32, 0x4198, 5, 0x419A, 6, 0x419B, 7, 0x4118, 0x0123, 0x4115, 0x0ABC, 0x42C8, 11, 22, 0};

struct Case {
  const char* name;
  std::vector<std::vector<uint64_t>> blocks;
  std::vector<Words> events;
  int bad;
};

TEST_F(Goosy, TranslatorCases) {
  const Element t10 = g::type10({g::vme({kVme}), g::camac(kCamac), g::type98_xy(11, 22)});
  const Element t10x = g::type10({g::vme({kVme}), g::camac(kCamac, false), g::type98_xy(11, 22)});
  const Element empty10 = g::type10({g::subevent(34, 0, 0, Bytes(8, 0))});
  const Element long_sub = g::type10({g::camac(kCamac), g::subevent(34, 1, 0, Bytes(2042, 0))});
  const Element too_long = g::type10({g::camac(kCamac), g::subevent(10, 1, 0x10000, Bytes(2044, 0), 1024)});
  const Element beyond = g::type10({g::camac(kCamac), g::subevent(10, 1, 0x10000, Bytes(8, 0), 40)});
  const Element words98 = g::type10({g::type98_words({0x11223344, 0x55667788, 0x99AABBCC})});
  const Element a = g::type4({0, 5, 0, 7}), b = g::type4({1, 2, 3, 4}), c = g::type4({3, 0, 0, 0});
  std::vector<uint16_t> many(300, 0);
  many[299] = 9;
  const Element wide = g::type4(many);
  const std::vector<Case> cases = {
      {"type 10: VME, CAMAC and type 98 1098", {block({t10})}, {kType10}, 0},
      {"CAMAC words with their halves exchanged", {block({t10x})}, {kType10}, 0},
      {"a type 10 event that gives nothing", {block({empty10})}, {{0xFFFF, 4}}, 0},
      {"a subevent of 1023 words", {block({long_sub})}, {{0xFFFF, 12, 0x4118, 0x0123, 0x4115, 0x0ABC}}, 0},
      {"a subevent of 1024 words drops the event", {block({too_long, b})}, {g::tarquen4({1, 2, 3, 4})}, 1},
      {"a subevent beyond its event", {block({beyond, b})}, {g::tarquen4({1, 2, 3, 4})}, 1},
      {"type 98 2001: four byte groups",
       {block({words98})},
       {{0xFFFF, 36, 0x8002, 256, 0xCC88, 0x4400, 0x8002, 257, 0xBB77, 0x3300, 0x8002, 258, 0xAA66, 0x2200, 0x8002, 259,
         0x9955, 0x1100}},
       0},
      {"type 4: a group per non-zero word", {block({a})}, {g::tarquen4({0, 5, 0, 7})}, 0},
      {"type 4: word 300 in the long form", {block({wide})}, {g::tarquen4(many)}, 0},
      {"the last element ends at the block's end", {block({a, b}), block({c})},
       {g::tarquen4({0, 5, 0, 7}), g::tarquen4({1, 2, 3, 4}), g::tarquen4({3, 0, 0, 0})}, 0},
      {"an element cut short by the block's end", {{plugin_bench::block_of(a.bytes.data(), 8)}}, {}, 1},
      {"no element at all", {{}}, {}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(d->tinit(), 0);
    const Translated t = plugin_bench::translate(d->translate, k.blocks);
    EXPECT_EQ(t.events, k.events);
    EXPECT_EQ(t.good, static_cast<int>(k.events.size()));
    EXPECT_EQ(t.bad, k.bad);
    if (k.events.empty()) {
      EXPECT_EQ(t.first, 0);
    }
  }
}

TEST_F(Goosy, OnlyTheFirstTenUnsupportedTypesAreReported) {
  std::vector<Element> els;
  for (int i = 0; i < 12; ++i) els.push_back(g::type4({1, 2}, 2));                     // written empty
  for (int i = 0; i < 3; ++i) els.push_back(g::element(7, 1, Bytes(4, 0), 0));         // dropped
  els.push_back(g::type10({g::subevent(55, 0, 0, Bytes(4, 0)), g::type98_xy(1, 2)}));  // subevent 55
  els.push_back(g::type4({1}));
  testing::internal::CaptureStdout();
  ASSERT_EQ(d->tinit(), 0);
  const Translated t = plugin_bench::translate(d->translate, {block(els)});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "not supported"), 10) << out;
  EXPECT_EQ(count(out, "Goosy handler: EventType 4 subtype 2 not supported\n"), 10);
  EXPECT_EQ(t.good, 14);  // twelve empty events, the type 10 one and the last
  EXPECT_EQ(t.bad, 3);
  ASSERT_EQ(t.events.size(), 14u);
  EXPECT_EQ(t.events[12], (Words{0xFFFF, 12, 0x42C8, 1, 2, 0}));
}

// A buffer of elements that all fit; `split` words of a type-4 event of
// `total` words at its end.
struct Generated {
  std::vector<Bytes> buffers;
  std::vector<Words> expected;
};

Generated make_run(Order order, std::size_t size = 4096) {
  Generated r;
  r.buffers.push_back(g::file_header(size, order));
  uint16_t v = 1;
  for (int b = 0; b < 4; ++b) {
    Data data;
    g::BufferFlags f;
    if (b > 0) {
      // The rest of the event split from the previous buffer: its own header
      // and its words.
      f.fragend = true;
      data.add(g::type4(std::vector<uint16_t>(16, 0x7777)));
    }
    while (data.bytes.size() < size - 400) {
      const std::vector<uint16_t> w = {v, 0, static_cast<uint16_t>(v + 1), 3};
      const Element e = b % 2 == 0 ? g::type4(w) : g::type10({g::type98_xy(v, v), g::camac({{0, 2, v}})});
      data.add(e);
      r.expected.push_back(b % 2 == 0 ? g::tarquen4(w) : Words{0xFFFF, 16, 0x42C8, v, v, 0, 0x4110, v});
      ++v;
    }
    {
      // The first part of an event of k + 16 words: k words here, so that
      // the buffer's data are whole 8-byte units (those of the bench).
      std::size_t k = 9;
      while ((data.bytes.size() + 8 + 2 * k) % 8 != 0) ++k;
      f.fragbegin = true;
      f.lasteventlen = static_cast<uint32_t>(k + 16);
      data.add(g::type4(std::vector<uint16_t>(k, 0x5555)));
    }
    r.buffers.push_back(g::buffer(data.bytes, data.turn, size, order, f, b + 1));
    if (b == 1) {
      // A further file header in the middle is passed over.
      Bytes again = g::buffer({}, {}, size, order, g::BufferFlags{false, false, 0, 2000}, 99);
      r.buffers.push_back(again);
    }
  }
  return r;
}

TEST_F(Goosy, DiscFilesInEveryOrderGiveTheSameEvents) {
  ASSERT_EQ(d->init(), 1);
  EXPECT_EQ(input_handler_type, DISC_HANDLER);
  EXPECT_TRUE(logged("Starting Goosy Disc input handler ..."));
  std::vector<Words> native;
  for (Order order : {Order::native, Order::other, Order::little}) {
    SCOPED_TRACE(static_cast<int>(order));
    const Generated run = make_run(order);
    const std::string path = ::testing::TempDir() + "/goosy-order";
    plosk::test::write_file(path, plugin_bench::joined(run.buffers));
    input_host::disc_path = path;
    ASSERT_EQ(d->tinit(), 0);  // as the host does at a run's start, before the open
    ASSERT_EQ(d->open(1), 0);
    int end = 99;
    const auto blocks = plugin_bench::read_all(*d, &end);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(blocks.size(), 4u);  // the file headers passed over
    d->close(1, 0);
    EXPECT_TRUE(logged("Goosy stream 1: Closed"));
    const Translated t = plugin_bench::translate(d->translate, blocks);
    EXPECT_EQ(t.events, run.expected);
    // The split event whose first part ends each buffer is not translated:
    // counted bad, and told in the sort log.
    EXPECT_EQ(t.bad, 4);
    EXPECT_TRUE(logged("Goosy: events split over two buffers are not translated; each is counted bad"));
    EXPECT_EQ(t.events.size(), run.expected.size());
    for (std::size_t i = 0; i < t.events.size() && i < run.expected.size(); ++i)
      if (t.events[i] != run.expected[i]) {
        ADD_FAILURE() << "event " << i << " differs: " << testing::PrintToString(t.events[i]) << " against "
                      << testing::PrintToString(run.expected[i]);
        break;
      }
    if (order == Order::native) native = t.events;
    EXPECT_EQ(t.events, native);
    std::remove(path.c_str());
  }
}

// Little-endian data turned as 32-bit units: the buffer headers are read in
// the swapped layout, the events as they stand (turning them again would
// give other values).
TEST_F(Goosy, LittleEndianFileHeadersSwappedDataAsTheyAre) {
  ASSERT_EQ(d->init(), 1);
  Data data;
  data.add(g::type4({0x0102, 0x0304, 5, 6}));
  const std::size_t whole = data.bytes.size();
  data.add(g::type4({7, 8, 9, 10}));  // the first part of a split event
  const std::string path = ::testing::TempDir() + "/goosy-little";
  plosk::test::write_file(path, plugin_bench::joined({g::file_header(4096, Order::little),
                                                      g::buffer(data.bytes, data.turn, 4096, Order::little,
                                                                g::BufferFlags{true, false, 20})}));
  input_host::disc_path = path;
  ASSERT_EQ(d->open(1), 0);
  const auto blocks = plugin_bench::read_all(*d);
  d->close(1, 0);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].size() * 8, whole);  // dataused read from the swapped layout, less the split part
  const Translated t = plugin_bench::translate(d->translate, blocks);
  EXPECT_EQ(t.events, (std::vector<Words>{g::tarquen4({0x0102, 0x0304, 5, 6})}));
  std::remove(path.c_str());
}

TEST_F(Goosy, DiscLongFileHeaderSetsTheBufferLength) {
  ASSERT_EQ(d->init(), 1);
  Data data;
  data.add(g::type4({1}));
  data.add(g::type4({2}));
  const std::string path = ::testing::TempDir() + "/goosy-long";
  plosk::test::write_file(path, plugin_bench::joined({g::file_header(8192, Order::native),
                                                      g::buffer(data.bytes, data.turn, 8192, Order::native),
                                                      g::buffer(data.bytes, data.turn, 8192, Order::native)}));
  input_host::disc_path = path;
  testing::internal::CaptureStdout();
  ASSERT_EQ(d->open(1), 0);
  const auto blocks = plugin_bench::read_all(*d);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Goosy handler: Setting block length to 8192"), std::string::npos) << out;
  EXPECT_EQ(blocks.size(), 2u);
  // Positioning follows the buffer length now: block 3 is the second buffer.
  ASSERT_EQ(d->setpos(1, 3), 0);
  EXPECT_EQ(plugin_bench::read_all(*d).size(), 1u);
  d->close(1, 0);
  testing::internal::CaptureStdout();
  char bad[] = "20000", good[] = "4096";
  EXPECT_EQ(d->command(1, bad), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Input handler command: Invalid block length"),
            std::string::npos);
  EXPECT_EQ(d->command(1, good), 1);
  std::remove(path.c_str());
}

TEST_F(Goosy, PlugInsExportOnlyTheContract) {
  for (const char* name : {"ZQsortInputGoosyDisc", "ZQsortInputGoosyTape"})
    plugin_test::expect_input_plugin_contract(plugin_path(name));
}

// A labelled tape whose first block holds the file header and the first
// data buffer: that buffer is read, and the later blocks are cut to the
// header's length; a skip beyond the file fails the positioning.
TEST_F(Goosy, TapeFirstBlockOfHeaderAndData) {
  tapetest::SimFolder sim;
  tapetest::Plugin tape(plugin_path("ZQsortInputGoosyTape"));
  ASSERT_TRUE(tape.ok());
  Entries t(tape);
  ASSERT_EQ(t.init(), 1);
  EXPECT_EQ(input_handler_type, TAPE_HANDLER);
  EXPECT_TRUE(logged("Input: Starting Goosy Tape handler ..."));
  for (Order order : {Order::native, Order::other}) {
    SCOPED_TRACE(static_cast<int>(order));
    const Generated run = make_run(order);
    std::vector<tapetest::Bytes> blocks;
    Bytes first = run.buffers[0];
    first.insert(first.end(), run.buffers[1].begin(), run.buffers[1].end());
    blocks.push_back(first);
    for (std::size_t i = 2; i < run.buffers.size(); ++i) {
      Bytes b = run.buffers[i];
      b.resize(8192, 0xEE);  // the rest beyond the header's length is not read
      blocks.push_back(b);
    }
    std::vector<tapesim::Item> items = {tapetest::label(tapetest::vol1_text("GOO001"))};
    tapetest::add_file(items, "RUN1", "GOO001", blocks, 8192, 8192);
    items.push_back(tapesim::Item::tape_mark());
    sim.load(items);
    input_record("GOO001", "RUN1");
    char reset[] = "16384";
    t.command(1, reset);
    testing::internal::CaptureStdout();
    ASSERT_EQ(t.open(1), 0);
    int end = 99;
    const auto data = plugin_bench::read_all(t, &end);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Goosy handler: Setting block length to 4096"), std::string::npos) << out;
    EXPECT_EQ(end, 0);
    EXPECT_EQ(data.size(), 4u);
    ASSERT_EQ(t.tinit(), 0);
    const Translated tr = plugin_bench::translate(t.translate, data);
    EXPECT_EQ(tr.events, run.expected);
    EXPECT_EQ(t.setpos(1, 40), -1);
    EXPECT_TRUE(logged("Input stream 1: error skipping to block 40 for file RUN1 on tape GOO001"));
    t.close(1, 0);
    EXPECT_TRUE(logged("Goosy stream 1: Closed"));
    t.flush(1, 1);
    std::filesystem::remove(sim.path() + "/nst0.unloaded");
  }
}

}  // namespace
