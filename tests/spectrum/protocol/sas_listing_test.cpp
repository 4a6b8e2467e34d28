// The page walk of the name listing, with a source of names in memory.
#include "sas_listing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace sasproto;

namespace {

// Names in order; an entry's cookje is its position from 1.  Records every
// next() and sent() so that a test can see the source kept its position
// only for entries in the reply.
class VectorSource final : public ListingSource {
 public:
  // `from` is the cookje of the last entry already delivered. As cookjes count from 1 and
  // positions from 0, the same number is the position of the next name.
  explicit VectorSource(std::vector<std::string> names, uint32_t from = 0) : names_(std::move(names)), at_(from) {}
  // Offers the current name without moving on, so an entry that does not fit is offered again on
  // the next page. The name points into this object and is valid only as long as the source lives.
  bool next(RDN_LIST* e) override {
    if (at_ >= names_.size()) return false;
    e->name = const_cast<char*>(names_[at_].c_str());
    e->type = SAS_SPECTRUM;
    e->cookje = at_ + 1;
    return true;
  }
  void sent() override { ++at_; }
  // Keeps the entry count and the budget left at each step, for the tests to compare.
  void step(int entries, uint32_t remaining) override { steps.emplace_back(entries, remaining); }
  uint32_t position() const { return at_; }
  std::vector<std::pair<int, uint32_t>> steps;

 private:
  std::vector<std::string> names_;
  uint32_t at_;
};

std::vector<std::string> short_names(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) {
    std::string s = std::to_string(i);
    // Padding to three digits makes every name up to n999 four characters long, so each costs 20
    // under the shm server's rule and 40 under the mem server's. The size test keeps the unsigned
    // subtraction from wrapping.
    v.push_back("n" + std::string(s.size() < 3 ? 3 - s.size() : 0, '0') + s);
  }
  return v;
}

RDN_LIST buffer[SAS_LISTING_ENTRIES];

}  // namespace

TEST(Listing, BudgetChargeAndPatternRule) {
  // Twelve bytes come off the count, which is first capped at 8192. Smaller counts give 0 and do
  // not wrap.
  EXPECT_EQ(listing_budget(0), 0u);
  EXPECT_EQ(listing_budget(12), 0u);
  EXPECT_EQ(listing_budget(13), 1u);
  EXPECT_EQ(listing_budget(8192), 8180u);
  EXPECT_EQ(listing_budget(0xFFFFFFFFu), 8180u);

  struct Charge {
    const char* name;
    EntryCharge rule;
    uint32_t charge;
  } charges[] = {
      {"", kShmServerCharge, 16},     {"abcd", kShmServerCharge, 20}, {"abcde", kShmServerCharge, 24},
      {"", kMemServerCharge, 32},     {"abcd", kMemServerCharge, 40}, {"abcdefghi", kMemServerCharge, 48},
  };
  // The name length is rounded up, to 4 for the shm server and to 8 for the mem server, and added
  // to the fixed part: "abcde" costs 16 + 8 = 24, "abcdefghi" 32 + 16 = 48.
  for (const Charge& c : charges) EXPECT_EQ(entry_charge(c.name, c.rule), c.charge) << c.name;

  struct Pattern {
    const char* path;
    bool pattern;
  } paths[] = {
      {"", false},        {"/data", false},    {"/data/*", false}, {"*", false},      {"/*", false},
      {"/data/s*", true}, {"/data/s?", true},  {"/data/[a", true}, {"**", true},      {"/d*/x", true},
      {"gamma*", true},   {"/data/*/*", false}, {"*/", true},
  };
  for (const Pattern& p : paths) EXPECT_EQ(is_listing_pattern(p.path), p.pattern) << p.path;
}

TEST(Listing, PagesHoldWhatFitsAndContinueWithTheEntryThatDidNot) {
  // 3 entries of 20 bytes fit exactly; the fourth is left for the next page.
  VectorSource source(short_names(10));
  ListingPage page = fill_listing(buffer, SAS_LISTING_ENTRIES, 12 + 3 * 20, kShmServerCharge, source);
  ASSERT_EQ(page.entries, 3);
  EXPECT_FALSE(page.end);
  EXPECT_FALSE(page.too_small());
  EXPECT_EQ(source.position(), 3u) << "the entry that did not fit is not passed";
  EXPECT_EQ(std::string(buffer[0].name), "n000");
  EXPECT_EQ(buffer[0].next, &buffer[1]);
  EXPECT_EQ(buffer[1].next, &buffer[2]);
  // The chain must end at the last entry that fitted, although a fourth had been offered.
  EXPECT_EQ(buffer[2].next, nullptr);
  EXPECT_EQ(buffer[2].cookje, 3u);
  EXPECT_EQ(source.steps.front(), (std::pair<int, uint32_t>(0, 60)));
  // The budget is used up exactly, 60 - 3 * 20 = 0, yet the page is not the end because names
  // remain.
  EXPECT_EQ(source.steps.back(), (std::pair<int, uint32_t>(3, 0)));

  // Paging with the cookje of the last entry gives every name once.
  std::vector<std::string> seen;
  uint32_t cookie = 0;
  for (;;) {
    // Each page gets a new source, as a separate request would, so the cookje alone carries the
    // position.
    VectorSource from(short_names(1000), cookie);
    ListingPage p = fill_listing(buffer, SAS_LISTING_ENTRIES, 8192, kMemServerCharge, from);
    ASSERT_FALSE(p.too_small());
    // The names are copied because the source they point into is gone after this round.
    for (int i = 0; i < p.entries; ++i) seen.emplace_back(buffer[i].name);
    if (p.entries) cookie = buffer[p.entries - 1].cookje;
    if (p.end) break;
    // Checked after the break because the last page is shorter: four pages of 204 leave 184 of the
    // 1000 names.
    EXPECT_EQ(p.entries, 204) << "8180 / 40";
  }
  EXPECT_EQ(seen, short_names(1000));
}

TEST(Listing, EndsTooSmallAndEntryLimits) {
  struct Case {
    const char* what;
    int names;
    uint32_t count;
    EntryCharge rule;
    int capacity;
    int entries;
    bool end;
    bool too_small;
  } cases[] = {
      {"nothing to list", 0, 8192, kShmServerCharge, SAS_LISTING_ENTRIES, 0, true, false},
      {"nothing to list, no budget", 0, 0, kShmServerCharge, SAS_LISTING_ENTRIES, 0, true, false},
      {"first entry too large", 5, 12 + 19, kShmServerCharge, SAS_LISTING_ENTRIES, 0, false, true},
      {"no budget", 5, 0, kShmServerCharge, SAS_LISTING_ENTRIES, 0, false, true},
      {"all fit", 5, 8192, kShmServerCharge, SAS_LISTING_ENTRIES, 5, true, false},
      {"exactly what is left", 5, 12 + 5 * 20, kShmServerCharge, SAS_LISTING_ENTRIES, 5, true, false},
      {"caller's room", 50, 8192, kShmServerCharge, 7, 7, false, false},
      {"at most 1024 entries", 2000, 8192, EntryCharge{0, 1}, SAS_LISTING_ENTRIES + 5, 1024, false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names = short_names(c.names);
    // Empty names under the rule {0, 1} cost nothing, so the budget can never fill and only the
    // limit of 1024 entries stops the page.
    if (c.rule.fixed == 0) names.assign(static_cast<size_t>(c.names), "");
    VectorSource source(names);
    std::vector<RDN_LIST> room(static_cast<size_t>(c.capacity));
    ListingPage p = fill_listing(room.data(), c.capacity, c.count, c.rule, source);
    EXPECT_EQ(p.entries, c.entries) << c.what;
    EXPECT_EQ(p.end, c.end) << c.what;
    // An empty page has two meanings: with `end` set there was nothing to list, and without it the
    // first entry did not fit. A client that mixed them up would stop early or ask forever.
    EXPECT_EQ(p.too_small(), c.too_small) << c.what;
    EXPECT_EQ(source.position(), static_cast<uint32_t>(c.entries)) << c.what;
  }
}
