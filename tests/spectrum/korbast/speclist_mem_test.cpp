// The memory flavour's spectrum list: lookup by name through the index,
// kept in step with the list's order as entries are linked and unlinked.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korbast_mem.h"

namespace {

class SpecList : public ::testing::Test {
 protected:
  SPEC_LIST_ENTRY* link(const std::string& name) {
    auto* e = new SPEC_LIST_ENTRY{};
    memcpy(e->name, name.data(), std::min(name.size(), sizeof e->name));
    sasLinkSpectrumEntry(e);
    return e;
  }
  void unlink(SPEC_LIST_ENTRY* e) {
    sasUnlinkSpectrumEntry(e);
    EXPECT_EQ(e->next, nullptr);
    EXPECT_EQ(e->prev, nullptr);
    delete e;
  }
  // The list walked from the head, checking the back links on the way.
  static std::vector<SPEC_LIST_ENTRY*> walk() {
    std::vector<SPEC_LIST_ENTRY*> out;
    SPEC_LIST_ENTRY* prev = sasGetSpecList();
    for (SPEC_LIST_ENTRY* e = prev->next; e; prev = e, e = e->next) {
      EXPECT_EQ(e->prev, prev);
      out.push_back(e);
    }
    return out;
  }
  void TearDown() override {
    while (SPEC_LIST_ENTRY* e = sasGetSpecList()->next) unlink(e);
    EXPECT_EQ(sasGetSpecList()->next, nullptr);
  }
};

TEST_F(SpecList, FindFollowsInsertRemoveAndReinsertInListOrder) {
  EXPECT_EQ(sasFindSpectrumEntry("a"), nullptr);
  SPEC_LIST_ENTRY* a = link("a");
  SPEC_LIST_ENTRY* b = link("dir/b");
  SPEC_LIST_ENTRY* c = link("c");
  EXPECT_EQ(walk(), (std::vector{a, b, c}));
  EXPECT_EQ(sasFindSpectrumEntry("a"), a);
  EXPECT_EQ(sasFindSpectrumEntry("dir/b"), b);
  EXPECT_EQ(sasFindSpectrumEntry("c"), c);
  EXPECT_EQ(sasFindSpectrumEntry("b"), nullptr);
  EXPECT_EQ(sasFindSpectrumEntry("dir/"), nullptr);

  unlink(b);  // from the middle
  EXPECT_EQ(sasFindSpectrumEntry("dir/b"), nullptr);
  EXPECT_EQ(walk(), (std::vector{a, c}));
  SPEC_LIST_ENTRY* b2 = link("dir/b");  // back in, at the end
  EXPECT_EQ(sasFindSpectrumEntry("dir/b"), b2);
  EXPECT_EQ(walk(), (std::vector{a, c, b2}));

  unlink(b2);  // the last: the next one still goes at the end
  SPEC_LIST_ENTRY* d = link("d");
  EXPECT_EQ(walk(), (std::vector{a, c, d}));
  unlink(a);  // the first
  EXPECT_EQ(walk(), (std::vector{c, d}));
  EXPECT_EQ(sasFindSpectrumEntry("a"), nullptr);
  unlink(c);
  unlink(d);
  EXPECT_TRUE(walk().empty());
  SPEC_LIST_ENTRY* e = link("e");  // into an emptied list
  EXPECT_EQ(walk(), (std::vector{e}));
  EXPECT_EQ(sasFindSpectrumEntry("e"), e);
}

TEST_F(SpecList, NamesAreBoundedToTheEntryField) {
  const std::string full(32, 'x');  // fills the field, no terminator
  SPEC_LIST_ENTRY* f = link(full);
  SPEC_LIST_ENTRY* s = link(std::string(31, 'y'));
  EXPECT_EQ(sasFindSpectrumEntry(full.c_str()), f);
  EXPECT_EQ(sasFindSpectrumEntry(std::string(31, 'x').c_str()), nullptr);
  EXPECT_EQ(sasFindSpectrumEntry(std::string(33, 'x').c_str()), nullptr);
  EXPECT_EQ(sasFindSpectrumEntry(std::string(31, 'y').c_str()), s);
  EXPECT_EQ(sasFindSpectrumEntry(std::string(32, 'y').c_str()), nullptr);
  // The head's empty name is never found, nor is an entry without a name.
  SPEC_LIST_ENTRY* blank = link("");
  EXPECT_EQ(sasFindSpectrumEntry(""), nullptr);
  EXPECT_EQ(sasFindSpectrumEntry(nullptr), nullptr);
  unlink(blank);
  EXPECT_EQ(sasFindSpectrumEntry(full.c_str()), f);
}

TEST_F(SpecList, DuplicateNamesFindTheFirstInListOrder) {
  SPEC_LIST_ENTRY* d1 = link("dup");
  SPEC_LIST_ENTRY* other = link("other");
  SPEC_LIST_ENTRY* d2 = link("dup");
  SPEC_LIST_ENTRY* d3 = link("dup");
  EXPECT_EQ(sasFindSpectrumEntry("dup"), d1);
  unlink(d2);  // not the first: the first stays
  EXPECT_EQ(sasFindSpectrumEntry("dup"), d1);
  unlink(d1);  // the first goes: the next of the name takes over
  EXPECT_EQ(sasFindSpectrumEntry("dup"), d3);
  SPEC_LIST_ENTRY* d4 = link("dup");  // behind d3
  EXPECT_EQ(sasFindSpectrumEntry("dup"), d3);
  unlink(d3);
  EXPECT_EQ(sasFindSpectrumEntry("dup"), d4);
  unlink(d4);
  EXPECT_EQ(sasFindSpectrumEntry("dup"), nullptr);
  EXPECT_EQ(sasFindSpectrumEntry("other"), other);
  EXPECT_EQ(walk(), (std::vector{other}));
}

// A listing goes on from a position: the entry there is the one a walk
// from the head meets, whatever was linked and unlinked since the last
// listing (appends and removals of the last keep the positions, other
// removals make them again).
TEST_F(SpecList, PositionsFollowTheListThroughEveryChange) {
  auto expect_positions = [this](const char* step) {
    const std::vector<SPEC_LIST_ENTRY*> w = walk();
    for (uint32_t i = 0; i < w.size(); ++i) EXPECT_EQ(sasSpecListEntryAt(i), w[i]) << step << " at " << i;
    EXPECT_EQ(sasSpecListEntryAt(static_cast<uint32_t>(w.size())), nullptr) << step;
    EXPECT_EQ(sasSpecListEntryAt(0xFFFFFFFFu), nullptr) << step;
  };
  expect_positions("empty");
  std::vector<SPEC_LIST_ENTRY*> e;
  for (const char* n : {"a", "b", "c", "d", "e"}) e.push_back(link(n));
  expect_positions("appended");
  unlink(e[4]);  // the last
  expect_positions("last removed");
  SPEC_LIST_ENTRY* f = link("f");
  expect_positions("appended after the last went");
  unlink(e[1]);  // from the middle, before a listing looked again
  SPEC_LIST_ENTRY* g = link("g");
  expect_positions("middle removed, then appended");
  unlink(e[0]);  // the first
  expect_positions("first removed");
  unlink(g);
  unlink(f);
  SPEC_LIST_ENTRY* b2 = link("b");
  expect_positions("names back in");
  EXPECT_EQ(walk(), (std::vector{e[2], e[3], b2}));
}

}  // namespace
