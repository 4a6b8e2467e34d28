// The merge program's on-line spectra with a real Vastrel: spectra made and
// read back through the spectrum access protocol, mapped, released and
// forgotten by the master's actions, filled from the items the merge writes.
// Every check of counts compares them with the rules applied to what the
// data-link receiver got, so each counted item must land once in the right
// channel of the right spectrum: with threads and without, under load, and
// while spectra are released, re-created in Vastrel and mapped again.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <random>
#include <thread>

#include "merge_rig.h"
#include "trelm.h"
#include "vastrel_peer.h"

using namespace mergetest;

namespace {

constexpr uint64_t T0 = uint64_t{5} << 28;
constexpr uint64_t G = 0x40000;

LinkItem sync_at(uint64_t t) { return {0x80400000u | uint32_t(t >> 28), uint32_t(t & 0xFFFFFFF)}; }
LinkItem adc(int channel, int value, uint64_t t) {
  return {0xC0000000u | (uint32_t(channel) << 16) | uint32_t(value), uint32_t(t & 0xFFFFFFF)};
}
LinkItem pileup(int module, int info, uint64_t t) {
  return {0x80100000u | (uint32_t(module) << 24) | uint32_t(info), uint32_t(t & 0xFFFFFFF)};
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// What the spectra must hold after the merge wrote `items`: the counting
// rules applied in output order, to spectra of the given lengths.
struct Expected {
  std::map<int, std::vector<uint32_t>> channel;
  std::vector<uint32_t> stat;
  int counted = 0, not_counted = 0, adcs = 0;
};
Expected expected(const std::vector<LinkItem>& items, const std::map<int, int>& lengths, int stat_length) {
  Expected e;
  for (auto& [c, n] : lengths) e.channel[c].assign(size_t(n), 0);
  e.stat.assign(size_t(stat_length), 0);
  long adc_time = -1;
  for (const LinkItem& it : items) {
    const uint32_t w = it.w0, t = it.w1, ch = (w >> 16) & 0xFFF;
    if ((w >> 30) == 3) {
      adc_time = t & 0xFFFFFFF;
      if (ch < e.stat.size()) ++e.stat[ch];
      auto s = e.channel.find(int(ch));
      if ((w >> 28) == 0xC) {
        ++e.adcs;
        if (s != e.channel.end()) {
          uint32_t v = w & 0xFFFF;
          ++s->second[v < s->second.size() ? v : 0];
          ++e.counted;
          continue;
        }
      }
    } else if ((w & 0xC0F00000) == 0x80100000 && adc_time >= 0 && adc_time != long(t)) {
      const uint32_t index = ((w >> 19) & 0x7E0) + (w & 0x1F);
      if (index < e.stat.size()) ++e.stat[index];
    }
    ++e.not_counted;
  }
  return e;
}

std::vector<LinkItem> merged_items(const std::string& bytes, int block_size) {
  std::vector<LinkItem> out;
  for (auto& g : tarquen_groups(blocks_of(bytes, block_size))) out.insert(out.end(), g.begin(), g.end());
  return out;
}

// Hands each link's items over in buffers as large as the segment allows
// and waits until the merge took them.
void feed(Rig& rig, const std::vector<std::vector<LinkItem>>& links) {
  const size_t per = size_t(rig.segment().max_items());
  for (size_t l = 0; l < links.size(); ++l)
    for (size_t pos = 0; pos < links[l].size(); pos += per)
      ASSERT_TRUE(rig.task(l).put_wait({links[l].data() + pos, std::min(per, links[l].size() - pos)},
                                       std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return rig.drained(); }, std::chrono::seconds(30))) << rig.out();
}

// Link tasks, one thread each, that hand their items over while the master
// works: buffer j of a link waits until the master has done j x rounds /
// buffers of its rounds, so that data keeps coming through all of them.
class PacedFeed {
 public:
  PacedFeed(Rig& rig, const std::vector<std::vector<LinkItem>>& links, int rounds) {
    for (size_t l = 0; l < links.size(); ++l)
      threads_.emplace_back([&, l, rounds] {
        const auto& items = links[l];
        const size_t per = size_t(rig.segment().max_items()) - l * 3;
        const size_t buffers = (items.size() + per - 1) / per;
        for (size_t j = 0; j < buffers && !failed; ++j) {
          const int due = int(j * size_t(rounds) / buffers);
          if (!eventually([&] { return done_rounds >= due || failed; }, std::chrono::seconds(60)) ||
              !rig.task(l).put_wait({items.data() + j * per, std::min(per, items.size() - j * per)},
                                    std::chrono::seconds(60)))
            failed = true;
        }
      });
  }
  // A master that gave up (a failed check) lets its link tasks stop.
  ~PacedFeed() {
    failed = true;
    join();
  }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::atomic<int> done_rounds{0};
  std::atomic<bool> failed{false};

 private:
  std::vector<std::thread> threads_;
};

// Generated runs of `links` links: VKN data of 16 channels on the sync grid.
std::vector<std::vector<LinkItem>> generated(int links, uint64_t ticks, uint64_t seed) {
  std::vector<mergefeed::Stream> streams{size_t(links)};
  std::vector<mergefeed::StreamMaker> makers;
  for (int l = 0; l < links; ++l) {
    mergefeed::StreamOptions so;
    so.seed = seed + uint64_t(l);
    so.start = T0;
    so.channels = 16;
    so.trace = 0.01;
    makers.emplace_back(so);
    makers.back().run_until(T0 + ticks, streams[size_t(l)]);
  }
  uint64_t end = 0;
  for (auto& m : makers) end = std::max(end, m.last_time());
  std::vector<std::vector<LinkItem>> out;
  for (int l = 0; l < links; ++l) {
    makers[size_t(l)].finish(end + 1, streams[size_t(l)]);
    out.push_back(streams[size_t(l)].items);
  }
  return out;
}

// The merge's sanitizers (in the sanitize build) report on its standard
// error; the process itself ends by signal, so their exit status is lost.
void expect_no_sanitizer_report(Rig& rig) {
  EXPECT_FALSE(has(rig.err(), "ThreadSanitizer")) << rig.err();
  EXPECT_FALSE(has(rig.err(), "runtime error:")) << rig.err();
}

std::string adc_name(int c) { return "adc" + std::to_string(c); }

// "adc0" .. "adc15" (lengths from `lengths`) and "Stat", made in Vastrel
// and listed in the text-array variable `list`.
void make_spectra(VastrelPeer& v, const std::map<int, int>& lengths, const std::string& list) {
  int i = 0;
  for (auto& [c, n] : lengths) {
    ASSERT_EQ(v.create(adc_name(c), n), 0);
    assignNetString(list.c_str(), i++, 1, (adc_name(c) + " " + std::to_string(c)).c_str());
  }
  ASSERT_EQ(v.create("Stat", 4096), 0);
  assignNetString(list.c_str(), i, 1, "Stat");
}

// Checks 1-4 and 6 of the master's view: mapping with its reports, zeroing,
// a batch counted while the run goes, the ADC value range, "Stat" and
// pile-up items, refusals, and a release of a name that is not mapped.
TEST(MergeSpectra, MapsAndCountsAsTheMasterSeesIt) {
  Rig rig(RigOptions{});
  mergefeed::set_int("DACQ_Trace", 1);
  mergefeed::set_int("DACQ_HistEnable", 1);
  VastrelPeer v;
  ASSERT_TRUE(v.up()) << v.server().err();
  ASSERT_EQ(v.create("adc5", 4096), 0);
  ASSERT_EQ(v.create("Stat", 4096), 0);
  ASSERT_EQ(v.create("Stats", 1024), 0);
  ASSERT_EQ(v.create("short", 1024), 0);
  ASSERT_EQ(v.write("adc5", 100, {7, 7, 7}), 0);
  ASSERT_EQ(v.read("adc5", 4096)[101], 7u);
  rig.start();

  ASSERT_TRUE(rig.post(SIGUSR1, 10, "adc5 5"));
  EXPECT_TRUE(has(rig.out(), "MERGE Spectrum adc5 (channel=5) setup and zeroed\n")) << rig.out();
  EXPECT_EQ(v.read("adc5", 4096), std::vector<uint32_t>(4096, 0));
  ASSERT_TRUE(rig.post(SIGUSR1, 10, "Stat 0"));
  EXPECT_TRUE(has(rig.out(), "MERGE Spectrum Stat (channel=4096) setup and zeroed\n")) << rig.out();
  ASSERT_TRUE(rig.post(SIGUSR1, 10, "Stats 9"));
  EXPECT_TRUE(has(rig.out(), "MERGE Spectrum Stats (channel=9) setup and zeroed\n")) << rig.out();
  ASSERT_TRUE(rig.post(SIGUSR1, 10, "nosuch 3"));
  EXPECT_TRUE(has(rig.out(), "MERGE Failed to find shared spectrum memory for nosuch\n")) << rig.out();
  // A count object cut short behind the store's back is not mapped.
  ASSERT_EQ(truncate("/dev/shm/short.10230", 512), 0);
  ASSERT_TRUE(rig.post(SIGUSR1, 10, "short 4"));
  EXPECT_TRUE(has(rig.out(), "MERGE Spectrum short refused: its count object is smaller than the 4096 bytes the store lists\n"))
      << rig.out();
  size_t mark = rig.out().size();
  ASSERT_TRUE(rig.post(SIGUSR1, 11, "notmapped"));
  EXPECT_EQ(rig.out().substr(mark), "received SIGUSR1 - action 11\n");

  // Link 0: three ADC items of value 100 and one of 5000 on channel 5, a
  // pile-up item at the time of the ADC item before it and one at another
  // time, then 2400 items on channel 9; link 1 carries channel 7.  Nine
  // groups of 255 items fill a batch before the run ends.
  rig.begin_run();
  std::vector<std::vector<LinkItem>> links(2);
  links[0] = {sync_at(T0), adc(5, 100, T0 + 10), adc(5, 100, T0 + 20), adc(5, 100, T0 + 30), adc(5, 5000, T0 + 40),
              pileup(2, 3, T0 + 40), pileup(2, 4, T0 + 45)};
  for (int i = 0; i < 2400; ++i) links[0].push_back(adc(9, (i * 7) % 1500, T0 + 100 + uint64_t(i) * 100));
  links[0].push_back(sync_at(T0 + G));
  links[1] = {sync_at(T0)};
  for (int i = 0; i < 40; ++i) links[1].push_back(adc(7, 4000 + i, T0 + 1000 + uint64_t(i) * 3000));
  links[1].push_back(sync_at(T0 + G));
  feed(rig, links);
  // A full batch is counted while the run goes on.
  EXPECT_TRUE(eventually([&] {
    auto c = v.read("adc5", 4096);
    return c.size() == 4096 && c[100] == 3 && c[0] == 1;
  })) << rig.out();
  EXPECT_GT(rig.stat(23), 0);
  EXPECT_GT(rig.stat(39), 0);

  std::vector<LinkItem> items = merged_items(rig.end_run(), 16384);
  ASSERT_EQ(items.size(), 2 + 4 + 2 + 2400 + 40u);
  Expected e = expected(items, {{5, 4096}, {9, 1024}}, 4096);
  EXPECT_EQ(v.read("adc5", 4096), e.channel[5]);
  EXPECT_EQ(v.read("Stats", 1024), e.channel[9]);
  EXPECT_EQ(v.read("Stat", 4096), e.stat);
  EXPECT_EQ(e.stat[5], 4u);
  EXPECT_EQ(e.stat[2 * 32 + 3], 0u);
  EXPECT_EQ(e.stat[2 * 32 + 4], 1u);
  EXPECT_EQ(rig.stat(23), e.counted);
  EXPECT_EQ(rig.stat(38), e.not_counted);
  EXPECT_EQ(rig.stat(39), e.adcs);
  EXPECT_EQ(e.counted, 4 + 2400);
  EXPECT_EQ(e.adcs, 4 + 2400 + 40);
  expect_no_sanitizer_report(rig);
}

// The same generated run three times in one merge: histogrammed on threads,
// then on the main thread, then with "DACQ_HistEnable" 0.
TEST(MergeSpectra, ThreadsMainThreadAndDisabledOnTheSameRun) {
  Rig rig(RigOptions{});
  mergefeed::set_int("DACQ_Trace", 1);
  mergefeed::set_int("DACQ_HistEnable", 1);
  VastrelPeer v;
  ASSERT_TRUE(v.up()) << v.server().err();
  std::map<int, int> lengths;
  for (int c = 0; c < 16; ++c) lengths[c] = c % 3 == 0 ? 1024 : 4096;
  make_spectra(v, lengths, "DACQ_SpectraNames");
  rig.start();
  const auto links = generated(2, 0x1000000, 40);

  auto run = [&](const char* name) -> std::vector<std::vector<uint32_t>> {
    SCOPED_TRACE(name);
    EXPECT_TRUE(rig.post(SIGUSR1, 2));
    EXPECT_TRUE(rig.post(SIGUSR2, 16));
    feed(rig, links);
    EXPECT_TRUE(rig.post(SIGUSR1, 1));
    std::vector<std::vector<uint32_t>> got;
    for (auto& [c, n] : lengths) got.push_back(v.read(adc_name(c), n));
    got.push_back(v.read("Stat", 4096));
    got.push_back({uint32_t(rig.stat(23)), uint32_t(rig.stat(38)), uint32_t(rig.stat(39)), uint32_t(rig.stat(30))});
    return got;
  };
  ASSERT_TRUE(rig.post(SIGUSR1, 3));
  // Said once, at the first set-up (the start-up's own set-up).
  auto said = [&](const std::string& line) {
    size_t n = 0;
    for (size_t p = rig.out().find(line); p != std::string::npos; p = rig.out().find(line, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(said("Merge: Histogramming using threads\n"), 1u) << rig.out();
  ASSERT_TRUE(rig.post(SIGUSR1, 1));
  ASSERT_TRUE(rig.post(SIGUSR1, 4, "17"));
  EXPECT_TRUE(has(rig.out(), "Merge_Get_spectra: 1 parameters, 17, DACQ_SpectraNames\n")) << rig.out();
  auto on = run("threads");

  mergefeed::set_int("Merge_HistogramUseThreads", 0);
  ASSERT_TRUE(rig.post(SIGUSR1, 9));
  EXPECT_TRUE(has(rig.out(), "Merge: Histogramming not using threads\n")) << rig.out();
  ASSERT_TRUE(rig.post(SIGUSR1, 4, "17"));
  auto off = run("main thread");

  mergefeed::set_int("DACQ_HistEnable", 0);
  auto disabled = run("disabled");

  // Counts of one run: the spectra, and the counters as they grew.
  ASSERT_EQ(on.size(), off.size());
  auto counters = [](auto& r) { return r.back(); };
  for (size_t i = 0; i + 1 < on.size(); ++i) {
    EXPECT_EQ(on[i], off[i]) << "spectrum " << i;
    EXPECT_EQ(off[i], disabled[i]) << "spectrum " << i << " changed while off";
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(counters(off)[size_t(k)], 2 * counters(on)[size_t(k)]) << "counter " << k;
    EXPECT_EQ(counters(disabled)[size_t(k)], counters(off)[size_t(k)]) << "counter " << k;
  }

  // And the counts are those of the items the first run wrote.
  std::vector<LinkItem> items = merged_items(rig.end_run(), 16384);
  const size_t first = counters(on)[3];
  ASSERT_EQ(items.size(), 3 * first);
  Expected e = expected({items.begin(), items.begin() + long(first)}, lengths, 4096);
  size_t i = 0;
  for (auto& [c, want] : e.channel) EXPECT_EQ(on[i++], want) << adc_name(c);
  EXPECT_EQ(on[i], e.stat);
  EXPECT_EQ(int(counters(on)[0]), e.counted);
  EXPECT_EQ(int(counters(on)[1]), e.not_counted);
  EXPECT_EQ(int(counters(on)[2]), e.adcs);
  EXPECT_GT(e.counted, 10000);
  expect_no_sanitizer_report(rig);
}

// Four links feeding at full speed while the master keeps releasing
// channels 0-3, re-creating their spectra in Vastrel with other sizes and
// mapping them again: the other spectra hold exactly their items' counts.
TEST(MergeSpectra, ConservationWhileSpectraAreReleasedAndRecreated) {
  RigOptions o;
  o.links = 4;
  o.receiver_args = {"--quiet"};
  Rig rig(o);
  mergefeed::set_int("DACQ_HistEnable", 1);
  VastrelPeer v;
  ASSERT_TRUE(v.up()) << v.server().err();
  std::map<int, int> lengths;
  for (int c = 0; c < 16; ++c) lengths[c] = 4096;
  make_spectra(v, lengths, "LoadSpectra");
  rig.start();
  rig.begin_run();
  ASSERT_TRUE(rig.post(SIGUSR1, 4, "20 LoadSpectra"));
  EXPECT_TRUE(has(rig.out(), "Merge_Get_spectra: LoadSpectra holds 17 elements, not 20: 17 read\n")) << rig.out();
  ASSERT_TRUE(rig.post(SIGUSR1, 4, ""));
  EXPECT_TRUE(has(rig.out(), "Merge_Get_spectra: no number of spectra in \"\": none mapped\n")) << rig.out();

  const auto links = generated(4, 0x4000000, 70);
  constexpr int kRounds = 48;
  std::mt19937 rng(11);
  const int sizes[] = {256, 1024, 4096, 64};
  std::map<int, int> now = lengths;
  {
    PacedFeed feed(rig, links, kRounds);
    for (int round = 0; round < kRounds && !feed.failed; ++round) {
      const int c = round % 4;
      ASSERT_TRUE(rig.post(SIGUSR1, 11, adc_name(c)));
      ASSERT_EQ(v.remove(adc_name(c)), 0);
      now[c] = sizes[rng() % 4];
      ASSERT_EQ(v.create(adc_name(c), now[c]), 0);
      ASSERT_TRUE(rig.post(SIGUSR1, 10, adc_name(c) + " " + std::to_string(c)));
      ++feed.done_rounds;
    }
    feed.join();
    ASSERT_FALSE(feed.failed) << rig.out();
  }
  ASSERT_TRUE(eventually([&] { return rig.drained(); }, std::chrono::seconds(60))) << rig.out();

  std::vector<LinkItem> items = merged_items(rig.end_run(), o.block_size);
  Expected e = expected(items, lengths, 4096);
  for (int c = 4; c < 16; ++c) EXPECT_EQ(v.read(adc_name(c), 4096), e.channel[c]) << adc_name(c);
  EXPECT_EQ(v.read("Stat", 4096), e.stat);
  for (int c = 0; c < 4; ++c) {
    uint64_t want = 0, got = 0;
    for (uint32_t n : e.channel[c]) want += n;
    std::vector<uint32_t> counts = v.read(adc_name(c), now[c]);
    ASSERT_EQ(counts.size(), size_t(now[c]));
    for (uint32_t k : counts) got += k;
    EXPECT_LE(got, want) << adc_name(c);
  }
  EXPECT_EQ(rig.stat(38) + rig.stat(23), int(items.size()));
  EXPECT_EQ(rig.stat(39), e.adcs);
  EXPECT_GT(e.adcs, 30000);
  expect_no_sanitizer_report(rig);
}

// Forget, release all and map again at full speed, with a spectrum
// re-created smaller while the merge still holds a forgotten mapping of its
// larger self: the merge counts into the new size and lives on.
TEST(MergeSpectra, ForgetAndReleaseAllUnderLoad) {
  Rig rig(RigOptions{});
  mergefeed::set_int("DACQ_HistEnable", 1);
  VastrelPeer v;
  ASSERT_TRUE(v.up()) << v.server().err();
  std::map<int, int> lengths;
  for (int c = 0; c < 16; ++c) lengths[c] = 4096;
  make_spectra(v, lengths, "DACQ_SpectraNames");
  rig.start();
  rig.begin_run();
  ASSERT_TRUE(rig.post(SIGUSR1, 4, "17"));

  const auto links = generated(2, 0x3000000, 90);
  constexpr int kRounds = 60;
  {
    PacedFeed feed(rig, links, kRounds);
    for (int round = 0; round < kRounds && !feed.failed; ++round) {
      switch (round % 3) {
        case 0:
          ASSERT_TRUE(rig.post(SIGUSR1, 16));
          ASSERT_EQ(v.remove("adc3"), 0);
          ASSERT_EQ(v.create("adc3", round % 2 ? 256 : 4096), 0);
          ASSERT_TRUE(rig.post(SIGUSR1, 4, "17"));
          break;
        case 1: ASSERT_TRUE(rig.post(SIGUSR1, 8)); break;
        default: ASSERT_TRUE(rig.post(SIGUSR1, 4, "17")); break;
      }
      ++feed.done_rounds;
    }
    feed.join();
    ASSERT_FALSE(feed.failed) << rig.out();
  }
  ASSERT_TRUE(eventually([&] { return rig.drained(); }, std::chrono::seconds(60))) << rig.out();

  // The run ends (its last items are counted); a last forget and map of
  // adc3 as Vastrel holds it now, and a second run that counts into it.
  ASSERT_TRUE(rig.post(SIGUSR1, 1));
  ASSERT_TRUE(rig.post(SIGUSR1, 16));
  ASSERT_EQ(v.remove("adc3"), 0);
  ASSERT_EQ(v.create("adc3", 256), 0);
  ASSERT_TRUE(rig.post(SIGUSR1, 4, "17"));
  ASSERT_TRUE(rig.post(SIGUSR1, 2));
  ASSERT_TRUE(rig.post(SIGUSR2, 16));
  std::vector<std::vector<LinkItem>> tail(2);
  const uint64_t t = T0 + 4 * G;
  tail[0] = {sync_at(t)};
  for (int i = 0; i < 600; ++i) tail[0].push_back(adc(3, i * 7, t + 10 + uint64_t(i)));
  tail[0].push_back(sync_at(t + G));
  tail[1] = {sync_at(t), sync_at(t + G)};
  feed(rig, tail);
  std::vector<LinkItem> items = merged_items(rig.end_run(), 16384);
  auto adc3 = v.read("adc3", 256);
  ASSERT_EQ(adc3.size(), 256u);
  for (int value = 1; value < 256; ++value) EXPECT_EQ(adc3[size_t(value)], value % 7 == 0 ? 1u : 0u) << value;
  EXPECT_EQ(adc3[0], 1u + (600 - 37));  // value 0, and the 563 values from 256 on
  EXPECT_EQ(rig.stat(38) + rig.stat(23), int(items.size()));
  EXPECT_EQ(rig.stop_merge(SIGTERM), 0) << rig.out() << rig.err();
  expect_no_sanitizer_report(rig);
}

}  // namespace
