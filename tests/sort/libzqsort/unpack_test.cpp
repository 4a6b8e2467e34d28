// The Tarquen unpacker over hand-made and generated event blocks (each
// block ends right before an inaccessible page, so that a read past its end
// faults), and the small utilities.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "tarquen/tarquen_events.h"
#include "tarquen/tarquen_gen.h"
#include "zqsort_host.h"

using tarquen_test::RawEvents;
using zqsorttest::reset_areas;

namespace {

// A block of data ending at a guard page.
class Block {
 public:
  explicit Block(const std::vector<unsigned char>& data) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (data.size() + page - 1) / page * page + page;
    base_ = static_cast<unsigned char*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + span_ - page, page, PROT_NONE);
    start_ = base_ + span_ - page - data.size();
    if (!data.empty()) std::memcpy(start_, data.data(), data.size());
    eventstart = eventptr = reinterpret_cast<int32_t*>(start_);
    eventend = reinterpret_cast<int32_t*>(start_ + data.size());
  }
  ~Block() { munmap(base_, span_); }
  unsigned char* at(size_t offset) const { return start_ + offset; }

 private:
  unsigned char* base_ = nullptr;
  unsigned char* start_ = nullptr;
  size_t span_ = 0;
};

class Unpack : public ::testing::Test {
 protected:
  statistics_record record{};
  void* slot[16] = {};   // parameter slots 0..15
  void* gslot[2048] = {};  // group slots
  void SetUp() override {
    reset_areas(&record);
    for (int a = 0; a < 16; ++a) simples_addr[a] = &slot[a];
  }
  void want_group(int g) { groups_addr[g] = &gslot[g]; }
  std::vector<int> found() const { return {simples_found + 1, simples_found + 1 + simples_found[0]}; }
};

// The cases of one event each: what comes back, and the counters.
TEST_F(Unpack, EventsAndTheirCounters) {
  struct Case {
    const char* what;
    RawEvents data;
    int result;
    std::vector<int> found;
    int64_t bad_start, repeated, unexpected, blockend;
  };
  std::vector<Case> cases;
  cases.push_back({"junk before the start", RawEvents().item(0x1234, 1).item(0x0003, 2).begin().param(5, 9).end().end_block(), 1, {5}, 1, 0, 0, 0});
  cases.push_back({"repeated parameter", RawEvents().begin().param(5, 77).param(5, 78).end().end_block(), 1, {5, 5}, 0, 1, 0, 0});
  cases.push_back({"unwanted parameter", RawEvents().begin().param(300, 1).param(2, 3).end().end_block(), 1, {2}, 0, 0, 0, 0});
  cases.push_back({"long group below 256", RawEvents().begin().long_group(100, {1, 2, 3}).param(4, 1).end().end_block(), 1, {4}, 0, 0, 1, 0});
  cases.push_back({"negative long group", RawEvents().begin().item(0x8002, 0xFFF0).item(0x0001, 0x0001).param(4, 1).end().end_block(), 1, {4}, 0, 0, 1, 0});
  cases.push_back({"event runs past the block", RawEvents().begin().param(1, 1).param(2, 2).end(), 0, {1, 2}, 0, 0, 0, 1});
  cases.push_back({"group body past the block", RawEvents().begin().param(1, 1).item(0x8000 | 0x3FFF, 300).item(1, 1).end(), 0, {1}, 0, 0, 0, 1});
  cases.push_back({"kind 11 body past the block", RawEvents().begin().item(0xC000 | 400, 0xFFFF).item(1, 1).end(), 0, {}, 0, 0, 0, 1});
  cases.push_back({"no start word at all", RawEvents().item(1, 1).item(2, 2), 0, {}, 0, 0, 0, 1});
  cases.push_back({"start word without its length", RawEvents().item(1, 1).item(0x0002, 0).item(0xFFFF, 0xFFFF), 0, {}, 1, 0, 0, 1});
  cases.push_back({"32-bit length word", RawEvents().begin(true).param(6, 1).end().end_block(), 1, {6}, 0, 0, 0, 0});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_areas(&record);
    for (int a = 0; a < 16; ++a) simples_addr[a] = &slot[a], slot[a] = nullptr;
    Block b(c.data.data());
    EXPECT_EQ(tarquen_unpack(), c.result);
    EXPECT_EQ(found(), c.found);
    EXPECT_EQ(record.bad_startevent, c.bad_start);
    EXPECT_EQ(record.repeated_word, c.repeated);
    EXPECT_EQ(record.unexpected_data, c.unexpected);
    EXPECT_EQ(record.no_blockend, c.blockend);
    // Every slot set points at an item of the block.
    for (int a : c.found) {
      ASSERT_NE(slot[a], nullptr);
      uint16_t w;
      std::memcpy(&w, slot[a], 2);
      EXPECT_EQ(w & 0x3FFF, a);
    }
  }
}

TEST_F(Unpack, RepeatedParameterSlotPointsAtTheLastItem) {
  Block b(RawEvents().begin().param(5, 77).param(5, 78).end().end_block().data());
  ASSERT_EQ(tarquen_unpack(), 1);
  EXPECT_EQ(slot[5], b.at(8));
  EXPECT_EQ(simples[5], b.at(8));
  EXPECT_EQ(static_cast<wordstruct*>(slot[5])->data, 78);
  // The pointer rests on the end marker: no further event.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(eventptr), b.at(12));
  EXPECT_EQ(tarquen_unpack(), 0);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(eventptr), b.at(12));
  EXPECT_EQ(record.no_blockend, 0);
}

TEST_F(Unpack, GroupsAndTheirBodies) {
  want_group(3);
  want_group(300);
  want_group(301);
  // A short group 0x4403 (group 3, four body words) whose body items look
  // like parameters, then a kind-11 and a kind-10 long group.
  RawEvents w;
  w.begin().item(0x4403, 0x0007).item(0x0007, 0x0008).item(0x0009, 0).param(7, 70);
  w.long_group(300, {0x0001, 0x0002, 0x0003}, true).long_group(301, {0x0004}).param(8, 80).end().end_block();
  ASSERT_EQ(w.words()[2], 0x4403);
  Block b(w.data());
  ASSERT_EQ(tarquen_unpack(), 1);
  EXPECT_EQ(gslot[3], b.at(4));
  EXPECT_EQ(found(), (std::vector<int>{7, 8}));
  EXPECT_EQ(static_cast<wordstruct*>(slot[7])->data, 70);
  EXPECT_EQ(gslot[300], b.at(20));
  EXPECT_EQ(gslot[301], b.at(32));
  EXPECT_EQ(groups_found[0], 3);
  EXPECT_EQ(groups_found[1], 3);
  EXPECT_EQ(groups_found[2], 300);
  EXPECT_EQ(groups_found[3], 301);
  EXPECT_EQ(record.repeated_word, 0);
  EXPECT_EQ(record.unexpected_data, 0);
}

TEST_F(Unpack, TimeStampsAndTheNextEvent) {
  // 0x8008 with d = 9999: eight body words, two time stamps.
  RawEvents w;
  w.begin().timestamps({{3, 0x123456789ABCull}, {70, 0xFFFF00000001ull}}).param(1, 5).end();
  w.begin().param(2, 6).end().end_block();
  ASSERT_EQ(w.words()[2], 0x8008);
  ASSERT_EQ(w.words()[3], 9999);
  Block b(w.data());
  ASSERT_EQ(tarquen_unpack(), 1);
  EXPECT_EQ(TSfound[0], 2);
  EXPECT_EQ(TSfound[1], 3);
  EXPECT_EQ(TSfound[2], 70);
  EXPECT_EQ(TSInEvent[3], 0x123456789ABCll);
  EXPECT_EQ(TSInEvent[70], 0xFFFF00000001ll);
  EXPECT_NE(slot[1], nullptr);
  // The next event forgets this one's slots and time stamps.
  ASSERT_EQ(tarquen_unpack(), 1);
  EXPECT_EQ(slot[1], nullptr);
  EXPECT_EQ(simples[1], nullptr);
  EXPECT_NE(slot[2], nullptr);
  EXPECT_EQ(TSfound[0], 0);
  EXPECT_EQ(TSInEvent[3], 0);
  EXPECT_EQ(TSInEvent[70], 0);
  EXPECT_EQ(tarquen_unpack(), 0);
}

TEST_F(Unpack, LengthZeroLeavesThePointerOnTheStartWord) {
  Block b(RawEvents().item(0x1111, 0x2222).end_block().data());
  EXPECT_EQ(tarquen_unpack(), 0);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(eventptr), b.at(4));
  EXPECT_EQ(record.bad_startevent, 1);
  EXPECT_EQ(record.no_blockend, 0);
}

TEST_F(Unpack, FoundListsStopAtTheirCapacity) {
  want_group(9);
  RawEvents w;
  w.begin();
  for (int i = 0; i < 20000; ++i) w.param(5, static_cast<uint16_t>(i)).item(0x4009, 0);
  for (int i = 0; i < 2100; ++i) w.timestamps({{static_cast<uint16_t>(i), static_cast<uint64_t>(i)}});
  w.end().end_block();
  Block b(w.data());
  ASSERT_EQ(tarquen_unpack(), 1);
  EXPECT_EQ(simples_found[0], 16383);
  EXPECT_EQ(groups_found[0], 8191);
  EXPECT_EQ(TSfound[0], 2047);
  EXPECT_EQ(record.repeated_word, 2 * 19999);
  EXPECT_EQ(TSInEvent[2099], 2099) << "time stamps are all stored, only the list stops";
  EXPECT_EQ(static_cast<wordstruct*>(slot[5])->data, static_cast<int16_t>(19999));
}

// A generated run: every wanted item reaches its slot once (conservation).
TEST_F(Unpack, GeneratedBlocksConserveItems) {
  tarquen_test::Generator gen(7, 20, 512, 10);
  // tarquen_unpack_init once (by reset_areas), then each block in turn.
  std::map<int, std::map<int, long>> counted;
  long events = 0, items = 0;
  for (int block = 0; block < 20; ++block) {
    const std::vector<unsigned char> data = gen.block(32768);
    // The translators' strict reader takes the block too.
    EXPECT_EQ(tarquen_test::read_buffer(reinterpret_cast<const uint16_t*>(data.data()), data.size()).error, "");
    Block b(data);
    while (tarquen_unpack() == 1) {
      ++events;
      for (int i = 1; i <= simples_found[0]; ++i) ++items;
      // The user code reads its slots: the last item of each address.
      for (int a = 0; a < 16; ++a)
        if (slot[a] != nullptr) ++counted[a][static_cast<wordstruct*>(slot[a])->data];
    }
  }
  EXPECT_EQ(events, gen.events());
  EXPECT_EQ(record.no_blockend, 0);
  EXPECT_EQ(record.bad_startevent, 0);
  // Items of addresses 16-19 are not wanted; repeated ones are counted.
  long wanted = 0;
  for (const auto& [a, values] : gen.written())
    if (a < 16)
      for (const auto& [v, n] : values) wanted += n;
  EXPECT_EQ(items, wanted);
  long slots = 0;
  for (const auto& [a, values] : counted)
    for (const auto& [v, n] : values) slots += n;
  EXPECT_EQ(slots + record.repeated_word, wanted);
}

TEST(Utilities, RandomBitsAndLists) {
  // From the initial seed (no ZQ_randinit yet in this program).
  EXPECT_EQ(ZQ_irandom(), 3939);
  EXPECT_EQ(ZQ_irandom(), 26464);
  const int seed = ZQ_randinit();
  EXPECT_LE(std::abs(seed - static_cast<int>(std::time(nullptr))), 2);
  EXPECT_EQ(nbit(0x1ffff), 16);
  EXPECT_EQ(nbit(0), 0);
  EXPECT_EQ(nbit(-1), 16);
  int32_t zero = 0, one = 1, two = 2;
  void* list[] = {reinterpret_cast<void*>(4), &one, &zero, nullptr, &two, &one};
  EXPECT_EQ(list_length(list), 2) << "entry 5 lies beyond n";
  void* none[] = {reinterpret_cast<void*>(-3), &one};
  EXPECT_EQ(list_length(none), 0);
  EXPECT_EQ(list_length(nullptr), 0);
  sync_spectrum("anything");
}

TEST(Utilities, RandomFloatFollowsTheSameStep) {
  // Two generators in step: the float is the integer step over 2^15.
  for (int i = 0; i < 100; ++i) {
    const float r = ZQ_random();
    EXPECT_GE(r, 0.0f);
    EXPECT_LT(r, 1.0f);
    EXPECT_EQ(r * 32768.0f, static_cast<float>(static_cast<int>(r * 32768.0f)));
  }
}

}  // namespace
