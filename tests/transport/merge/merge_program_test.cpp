// The merge program under its fake master: start-up, settings, actions and
// their acknowledgement, output formats on the data link, resynchronisation,
// link-buffer release, faulty link buffers and the ending signals.
#include <gtest/gtest.h>
#include <tuple>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "merge_rig.h"
#include "trelm.h"

using namespace mergetest;

namespace {

// Equal to 0x50000000, so its low 28 bits are zero. Items carry just those 28 bits of their time
// and sync pulses the bits above. The rig sets Merge_InitialTimeStamp to this same time, so the
// two must change together.
constexpr uint64_t T0 = uint64_t{5} << 28;
// Distance between two sync pulses. It is far below 2^28, so T0 + G has the same upper bits as T0.
constexpr uint64_t G = 0x40000;

// Splits the time over both words: the bits from 28 up go into the low 20 bits of the first, the
// rest into the second. T0 + G on module 1 gives 0x81400005 and 0x00040000.
LinkItem sync_at(uint64_t t, int module = 0) {
  return {0x80400000u | (uint32_t(module) << 24) | uint32_t(t >> 28), uint32_t(t & 0xFFFFFFF)};
}
// A value above 0xFFFF would run into the channel bits. The upper time bits are dropped, so the
// item's full time is known only from a sync pulse before it.
LinkItem adc(int channel, int value, uint64_t t) {
  return {0xC0000000u | (uint32_t(channel) << 16) | uint32_t(value), uint32_t(t & 0xFFFFFFF)};
}

// Joins the groups into one list, because where a group ends depends on block limits and not on
// the order of the items, which is what the callers compare.
std::vector<LinkItem> merged_items(const std::string& bytes, int block_size) {
  std::vector<LinkItem> out;
  for (auto& g : tarquen_groups(blocks_of(bytes, block_size))) out.insert(out.end(), g.begin(), g.end());
  return out;
}

bool same(const LinkItem& a, const LinkItem& b) { return a.w0 == b.w0 && a.w1 == b.w1; }

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Links that each carry n ADC items between two common sync pulses, item i
// of link l at T0 + 10 + i x step + l x offset.
std::vector<std::vector<LinkItem>> between_syncs(int links, int n, uint64_t step, uint64_t offset) {
  std::vector<std::vector<LinkItem>> out(static_cast<size_t>(links));
  for (int l = 0; l < links; ++l) {
    auto& v = out[static_cast<size_t>(l)];
    v.push_back(sync_at(T0, l));
    // With step 7 and offset 1, link 0 has T0 + 10, T0 + 17 and so on and link 1 has T0 + 11, T0 +
    // 18. The last of 150 items is at T0 + 1054; the times must stay below T0 + G, or the closing
    // pulse would be older than the item before it.
    for (int i = 0; i < n; ++i) v.push_back(adc(l, i, T0 + 10 + uint64_t(i) * step + uint64_t(l) * offset));
    v.push_back(sync_at(T0 + G, l));
  }
  return out;
}

// Puts each link's items in one buffer and waits until the merge took them.
void feed(Rig& rig, const std::vector<std::vector<LinkItem>>& links) {
  for (size_t l = 0; l < links.size(); ++l)
    ASSERT_TRUE(rig.task(l).put_wait(links[l], std::chrono::seconds(10)));
  // Drained means that the link buffers have been taken, not that their data has been sent;
  // end_run brings out the rest. A failed ASSERT returns from feed alone, and the calling test
  // goes on.
  ASSERT_TRUE(eventually([&] { return rig.drained(); })) << rig.out();
}

TEST(MergeProgram, WithoutItsSegmentItEndsWithStatus1) {
  RunResult r = run({bin_path("merge")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(MERGE Program \(\d+\): shm_open failed - This must be fixed - exiting\.)")))
      << r.out;
  EXPECT_TRUE(has(r.out, "Using default startup")) << r.out;
  EXPECT_TRUE(has(r.out, "Configuration: SHM key=11000")) << r.out;
  EXPECT_TRUE(has(r.out, "No task segment /SHM_11000 (No such file or directory): the data-acquisition master makes it"))
      << r.out;
  // A segment of another user under the name, or one others may write, is
  // not the master's: refused, whatever its size.
  for (const auto& [owner, mode, why] : std::vector<std::tuple<uid_t, mode_t, std::string>>{
           {plosk::test::kOtherUid, 0666, "belongs to uid 2002"}, {0, 0666, "writable by others"}}) {
    // O_EXCL makes a segment left under this name fail the test instead of being used by it.
    const int fd = shm_open("/SHM_11000", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    // Giving the segment to another user needs root, so this test has to run as root.
    ASSERT_EQ(fchown(fd, owner, owner), 0);
    // The mode is set on the open descriptor because the umask would have taken bits from a mode
    // given to shm_open.
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
    r = run({bin_path("merge")}, "", std::chrono::seconds(10));
    EXPECT_EQ(r.status, 1) << why;
    EXPECT_TRUE(has(r.out, "Task segment /dev/shm/SHM_11000: " + why)) << r.out;
    // The name must be free again before the next round, whose O_EXCL would otherwise fail.
    shm_unlink("/SHM_11000");
  }
  // A key that is not a number is refused before anything starts.
  r = run({bin_path("merge"), "11x"});
  EXPECT_EQ(r.status, 1);
  // Nothing on standard output shows that the key is checked before the start-up messages are
  // written.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("merge: bad value '11x' for the key: a decimal number\nusage: merge [key]\n", 0), 0u) << r.err;
}

TEST(MergeProgram, StartsUpAndPublishesItself) {
  RigOptions o;
  // Zero in both settings leaves the choice to the merge: the lines below show 65504 bytes and
  // format 3.
  o.block_size = 0;
  o.format = 0;
  // Without a receiver the rig sets no TS_Server, hence the message about running without a tape
  // server.
  o.receiver = false;
  Rig rig(o);
  rig.start();
  std::string out = rig.out();
  for (const char* line : {"Velmo MERGE Program (64-bit) Build", "Using default startup", "Configuration: SHM key=11000",
                           "NetVars created and initialised", "MRGE Stats created and initialised",
                           "Output buffer length = 65504; format option = 3; transfer option = 3",
                           "Data Acquisition without tape server", "MERGE Merge setup complete",
                           "MERGE now ready to be initialised and started"})
    EXPECT_TRUE(has(out, line)) << line << "\n" << out;
  EXPECT_EQ(mergefeed::get_int("PID_EXEC"), rig.pid());
  EXPECT_EQ(mergefeed::get_int("Format_Option"), 3);
  EXPECT_EQ(mergefeed::get_int("Xfer_Option"), 3);
  EXPECT_EQ(mergefeed::get_int("Merge_HasBeenSetup"), 1);
  // The link controls are published just after the merge says it is ready
  // (before it takes the first command).
  EXPECT_TRUE(eventually([] { return mergefeed::get_int("Merge_LinksAvailable") == 2; }))
      << mergefeed::get_int("Merge_LinksAvailable");
  EXPECT_TRUE(eventually([] { return mergefeed::get_int("Merge_RepeatAlive") == 5; }))
      << mergefeed::get_int("Merge_RepeatAlive");
  EXPECT_EQ(mergefeed::get_int("DACQ_DelayTicks"), 200);
  EXPECT_TRUE(has(rig.err(), "MERGE Program Release V3/x86_64")) << rig.err();
}

TEST(MergeProgram, BlockSizeAndTransferOptions) {
  struct Case {
    int buffer_size, xfer_option;
    const char* line;
  };
  // Sizes up to 1024 are KiB and larger ones bytes, and all but option 4 take off 32 bytes: 64
  // gives 65536 - 32 = 65504, 2000 gives 1968, and 8 with option 4 gives the full 8192. Option 5
  // comes out at 16384 - 32 = 16352 although 64 KiB was asked for. The unknown option 9 becomes 1,
  // and the oversized 200000 becomes 65504.
  for (const Case& c : std::vector<Case>{
           {64, 3, "Output buffer length = 65504; format option = 3; transfer option = 3"},
           {2000, 3, "Output buffer length = 1968; format option = 3; transfer option = 3"},
           {8, 4, "Output buffer length = 8192; format option = 3; transfer option = 4"},
           {64, 5, "Output buffer length = 16352; format option = 3; transfer option = 5"},
           {64, 9, "Output buffer length = 65504; format option = 3; transfer option = 1"},
           {200000, 3, "Output buffer length = 65504; format option = 3; transfer option = 3"},
       }) {
    SCOPED_TRACE(c.line);
    RigOptions o;
    o.block_size = c.buffer_size;
    o.receiver = false;
    o.netvars["Xfer_Option"] = c.xfer_option;
    Rig rig(o);
    rig.start();
    EXPECT_TRUE(has(rig.out(), c.line)) << rig.out();
    if (c.buffer_size == 200000) {
      EXPECT_TRUE(has(rig.out(), "Output_BufferSize 200000")) << rig.out();
    }
    EXPECT_EQ(rig.stop_merge(SIGTERM), 0);
  }
}

TEST(MergeProgram, ActionsAreAcknowledged) {
  RigOptions o;
  o.links = 8;
  o.receiver = false;
  Rig rig(o);
  // Has to stand between the rig's constructor, which clears the variables, and start.
  mergefeed::set_int("DACQ_Trace", 1);
  rig.start();
  // post succeeds only when the merge completes the action, so actions 14 and 15, which it does
  // not know, must be acknowledged like the others.
  ASSERT_TRUE(rig.post(SIGUSR1, 14));
  ASSERT_TRUE(rig.post(SIGUSR2, 15));
  ASSERT_TRUE(rig.post(SIGUSR2, 4));
  ASSERT_TRUE(rig.post(SIGUSR1, 12));
  EXPECT_TRUE(eventually([&] { return has(rig.out(), "Undefined action requested SIGUSR2 (15)"); })) << rig.out();
  std::string out = rig.out();
  EXPECT_TRUE(has(out, "received SIGUSR1 - action 14")) << out;
  EXPECT_TRUE(has(out, "Undefined action requested SIGUSR1 (14)")) << out;
  EXPECT_TRUE(has(out, "End of configuration")) << out;
  EXPECT_TRUE(has(out, "Hardware configuration cleared")) << out;
  EXPECT_EQ(mergefeed::get_int("EXEC_Action"), 0);
  EXPECT_EQ(mergefeed::get_int("EXEC_Signal"), 0);

  // Go after set-up alone: the run state stays (the local copy is not 1).
  ASSERT_TRUE(rig.post(SIGUSR1, 3));
  ASSERT_TRUE(rig.post(SIGUSR1, 2));
  EXPECT_EQ(mergefeed::get_int("DACQ_State"), 1);
  EXPECT_EQ(mergefeed::get_int("MRGE_data_State"), 5);
  // The stop makes the difference: the same go that left DACQ_State at 1 now takes it to 2, and
  // the data state goes from 5 to 0. begin_run therefore posts set-up, stop and go in this order.
  ASSERT_TRUE(rig.post(SIGUSR1, 1));
  ASSERT_TRUE(rig.post(SIGUSR1, 2));
  EXPECT_EQ(mergefeed::get_int("DACQ_State"), 2);
  EXPECT_EQ(mergefeed::get_int("MRGE_data_State"), 0);

  // Twelve links asked for with eight configured.
  ASSERT_TRUE(rig.post(SIGUSR1, 1));
  for (int l = 0; l < 12; ++l) mergefeed::set_int("Merge_AspsInUse", 1, l);
  // The set-up is refused but still acknowledged, so post succeeds. The refusal shows in the
  // message and in Merge_HasBeenSetup, which falls back to 0.
  ASSERT_TRUE(rig.post(SIGUSR1, 3));
  EXPECT_TRUE(has(rig.out(), "Attempt to initialise too many asps (8 links available)")) << rig.out();
  EXPECT_EQ(mergefeed::get_int("Merge_HasBeenSetup"), 0);
}

TEST(MergeProgram, TwoLinkRunInTarquenFormat) {
  RigOptions o;
  o.block_size = 4096;
  Rig rig(o);
  rig.start();
  rig.begin_run();
  // 300 items between two sync pulses: a full group of 255 items.
  feed(rig, between_syncs(2, 150, 7, 1));
  auto items = merged_items(rig.end_run(), o.block_size);
  // Each pulse is on both links but comes out once: 2 x 150 ADC items and 2 pulses.
  ASSERT_EQ(items.size(), 302u);
  // Only the time word is compared, because the first word holds the module number of whichever
  // link's pulse was kept.
  EXPECT_EQ(items[0].w1, sync_at(T0).w1);
  EXPECT_TRUE(same(items[1], adc(0, 0, T0 + 10)));
  EXPECT_TRUE(same(items[2], adc(1, 0, T0 + 11)));
  EXPECT_EQ(items[301].w1, sync_at(T0 + G).w1);
  // The first block starts with a full group.
  auto blocks = blocks_of(rig.receiver().connection(0), o.block_size);
  ASSERT_FALSE(blocks.empty());
  // 255 items of two words and the header word are 511 words, or 2044 = 0x7FC bytes.
  EXPECT_EQ(blocks[0][0], 0xFFFF07FCu);
  // The counters must agree with what arrived: 27 has the sync pulses, 22 the ADC items, 30 both
  // together and 24 the blocks.
  EXPECT_EQ(rig.stat(27), 2);
  EXPECT_EQ(rig.stat(22), 300);
  EXPECT_EQ(rig.stat(30), 302);
  EXPECT_EQ(rig.stat(24), int(blocks.size()));
}

TEST(MergeProgram, TraceSamplesFollowTheirHeaderOnTheLink) {
  Rig rig(RigOptions{});
  rig.start();
  rig.begin_run();
  // The low 16 bits give the number of samples. Each item that follows holds four 16-bit samples,
  // so 8 samples mean the two items s1 and s2.
  LinkItem header{0x40000000u | (1u << 16) | 8u, uint32_t((T0 + 100) & 0xFFFFFFF)};
  LinkItem s1{0x00010002, 0x00030004}, s2{0x00050006, 0x00070008};
  feed(rig, {{sync_at(T0), adc(1, 1, T0 + 100), header, s1, s2, adc(1, 2, T0 + 300), sync_at(T0 + G)},
             {sync_at(T0), adc(2, 1, T0 + 150), sync_at(T0 + G)}});
  auto items = merged_items(rig.end_run(), 16384);
  ASSERT_EQ(items.size(), 8u);
  // Samples carry no time of their own, so they can't be sorted: they must come out right behind
  // their header, and the other link's item at T0 + 150 must wait until they are through.
  EXPECT_TRUE(same(items[2], header));
  EXPECT_TRUE(same(items[3], s1));
  EXPECT_TRUE(same(items[4], s2));
  EXPECT_TRUE(same(items[5], adc(2, 1, T0 + 150)));
  EXPECT_EQ(rig.stat(41), 1);
}

TEST(MergeProgram, ExogamBlocksAreNumberedFromGo) {
  RigOptions o;
  o.block_size = 2048;
  o.format = 1;
  Rig rig(o);
  rig.start();
  rig.begin_run();
  // With offset 0 both links have items at the same times. The 402 merged items of 8 bytes make
  // 3216 bytes, more than the 2016 that a 2048-byte block leaves after its 32-byte header, so at
  // least two blocks must come.
  feed(rig, between_syncs(2, 200, 3, 0));
  rig.end_run();
  auto blocks = blocks_of(rig.receiver().connection(0), o.block_size);
  ASSERT_GE(blocks.size(), 2u);
  for (size_t b = 0; b < blocks.size(); ++b) {
    EXPECT_EQ(std::memcmp(blocks[b].data(), " WUXADAT", 8), 0);
    // The go in begin_run starts the numbering at 0, and no number may be missing or repeated.
    EXPECT_EQ(blocks[b][2], uint32_t(b));
    EXPECT_EQ(blocks[b][3], 0x22061999u);
    // 16-bit words after the header, taken to whole 32-bit words.
    EXPECT_EQ(blocks[b].size(), (16 + blocks[b][7] + 1) / 2);
  }
}

TEST(MergeProgram, OlderItemMakesTheMergeResynchronise) {
  Rig rig(RigOptions{});
  rig.start();
  rig.begin_run();
  // Link 1 steps back from T0 + 200 to T0 + 150, which are the c8 and 96 at the end of the times
  // in the message. The merge then looks for a time from c9 on and finds the common pulse at T0 +
  // G, 0x50040000.
  feed(rig, {{sync_at(T0), adc(1, 1, T0 + 100), sync_at(T0 + G), adc(1, 2, T0 + G + 10), sync_at(T0 + 2 * G)},
             {sync_at(T0), adc(2, 1, T0 + 200), adc(2, 2, T0 + 150), sync_at(T0 + G), adc(2, 3, T0 + G + 20),
              sync_at(T0 + 2 * G)}});
  auto items = merged_items(rig.end_run(), 16384);
  std::string out = rig.out();
  EXPECT_TRUE(has(out, "Merge: Timestamp (50000096)[Q 1, Stream 1] is older than previous (500000c8) [Q 1, Stream 1]"))
      << out;
  EXPECT_TRUE(has(out, "Merge: Attempting resynchronisation to timestamp 500000c9 or greater")) << out;
  EXPECT_TRUE(has(out, "Merge: Restarting at timestamp 50040000")) << out;
  EXPECT_EQ(rig.stat(20), 1);
  // Three pulses and four ADC items: the one at T0 + 150 is the only item lost, as nothing else
  // lay between it and the restart.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_TRUE(same(items[2], adc(2, 1, T0 + 200)));
  EXPECT_EQ(items[3].w1, sync_at(T0 + G).w1);
  EXPECT_TRUE(same(items[4], adc(1, 2, T0 + G + 10)));
  EXPECT_TRUE(same(items[5], adc(2, 3, T0 + G + 20)));
}

TEST(MergeProgram, BuffersAreReleasedAndDroppedWhileNotGoing) {
  Rig rig(RigOptions{});
  rig.start();
  ASSERT_TRUE(rig.post(SIGUSR1, 3));  // set up, not going
  std::vector<LinkItem> two = {sync_at(T0), adc(1, 1, T0 + 1)};
  // Three separate buffers, so that the free count below shows whether each of them was given
  // back.
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(rig.task(0).put(two));
  ASSERT_TRUE(eventually([&] { return rig.drained(); })) << rig.out();
  auto* bt = rig.segment().buffers();
  EXPECT_EQ(bt->free_count[0], 512);
  EXPECT_EQ(bt->flags[0], 0);
  // The data was taken and dropped: releasing buffers must not depend on the merge going.
  EXPECT_EQ(rig.stat(21), 0);
  // A link that is not merged has its data thrown away.
  mergefeed::set_int("Merge_AspsInUse", 0, 1);
  // The changed link selection is followed by a new set-up before any data is put on the link.
  ASSERT_TRUE(rig.post(SIGUSR1, 3));
  std::vector<LinkItem> one = {adc(1, 1, 1)};
  ASSERT_TRUE(rig.task(1).put(one));
  rig.task(0).signal();
  ASSERT_TRUE(eventually([&] { return rig.task(1).drained(); })) << rig.out();
  EXPECT_EQ(bt->free_count[1], 512);
}

TEST(MergeProgram, FaultyLinkBuffersAreReportedAndTheMergeGoesOn) {
  RigOptions o;
  o.links = 2;
  Rig rig(o);
  rig.start();
  rig.begin_run();
  auto& lt = rig.task(0);
  // A data length beyond the buffer, and a ring entry outside the area.
  int b = 3;
  // Says 1048576 bytes for a buffer of 4 KiB.
  lt.fill(b, {}, 1u << 20);
  // Marks the buffer as in use and takes it off the free count by hand, since the raw entry goes
  // straight into the ring. Without this the count would not come back to exactly 512 when the
  // merge releases the buffer.
  rig.segment().buffers()->flags[b] = 1;
  rig.segment().buffers()->free_count[0] -= 1;
  lt.put_raw_entry(b);
  // No buffer has this number, so there is nothing to release: the free count must end at 512 all
  // the same.
  lt.put_raw_entry(99999);
  ASSERT_TRUE(eventually([&] { return lt.drained(); })) << rig.out();
  EXPECT_TRUE(eventually([&] { return has(rig.out(), "outside the buffer area"); })) << rig.out();
  EXPECT_TRUE(has(rig.out(), "Link 0: buffer 3 says 1048576 data bytes")) << rig.out();
  EXPECT_EQ(rig.segment().buffers()->flags[b], 0);
  EXPECT_EQ(rig.segment().buffers()->free_count[0], 512);
  // Byte-swapped items of a link of the other order merge as the same.
  rig.task(1).set_foreign(true);
  // Link 0 is the one that had the bad entries, and its items must still merge in the same run.
  feed(rig, {{sync_at(T0), adc(1, 1, T0 + 5), sync_at(T0 + G)}, {sync_at(T0), adc(2, 1, T0 + 6), sync_at(T0 + G)}});
  auto items = merged_items(rig.end_run(), 16384);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(same(items[1], adc(1, 1, T0 + 5)));
  EXPECT_TRUE(same(items[2], adc(2, 1, T0 + 6)));
}

TEST(MergeProgram, UserEventInspectionAndPause) {
  Rig rig(RigOptions{});
  rig.start();
  rig.begin_run();
  // Link 0 ends without the second pulse, so its items can still be read from the start of its
  // queue.
  feed(rig, {{sync_at(T0), adc(1, 1, T0 + 5), adc(1, 2, T0 + 9)}, {sync_at(T0), adc(2, 1, T0 + 6), sync_at(T0 + G)}});
  // Queue of link 0 from its start: the items as queued.
  ASSERT_TRUE(rig.post(SIGUSR2, 19, "13 0 0 0"));
  auto* r = static_cast<uint32_t*>(getNetBlockMem("EXEC_Response"));
  // The answer starts with the offset asked for and the size of the queue. The item words follow
  // from index 2, two for each item, so r[4] is the first word of the second item. Behind the 64
  // data words come their number at index 66 and a closing pattern.
  EXPECT_EQ(r[0], 0u);
  EXPECT_EQ(r[1], 2u * 491520);
  EXPECT_EQ(r[2], sync_at(T0).w0);
  EXPECT_EQ(r[4], adc(1, 1, T0 + 5).w0);
  EXPECT_EQ(r[66], 64u);
  EXPECT_EQ(r[67], 0xAA5555AAu);
  // Puts the pattern back into the first word. If the next request, for a link that is not merged,
  // were answered, an offset would overwrite it.
  ASSERT_TRUE(rig.post(SIGUSR2, 19, "16"));
  EXPECT_EQ(r[0], 0xAA5555AAu);
  ASSERT_TRUE(rig.post(SIGUSR2, 19, "13 0 0 7"));  // not merged: no answer
  EXPECT_EQ(r[0], 0xAA5555AAu);
  ASSERT_TRUE(rig.post(SIGUSR2, 19, "13 1 0"));
  EXPECT_EQ(r[1], 16384u);

  // A user event goes out as a group of its own.
  ASSERT_TRUE(rig.post(SIGUSR2, 10));
  // The words are read as hexadecimal and reading ends at zz, so the 99 is not taken. What is left
  // is one item of two words.
  ASSERT_TRUE(rig.post(SIGUSR2, 11, "  C0010002 1234 zz 99"));
  ASSERT_TRUE(rig.post(SIGUSR2, 12));
  // Pause and continue.
  ASSERT_TRUE(rig.post(SIGUSR2, 17));
  EXPECT_EQ(mergefeed::get_int("MRGE_data_State"), 4);
  EXPECT_EQ(mergefeed::get_int("Merge_IsPaused"), 1);
  // The same action both pauses and continues: the data state goes from 4 back to 1.
  ASSERT_TRUE(rig.post(SIGUSR2, 17));
  EXPECT_EQ(mergefeed::get_int("MRGE_data_State"), 1);
  EXPECT_TRUE(has(rig.out(), "Merge state now Paused")) << rig.out();
  auto groups = tarquen_groups(blocks_of(rig.end_run(), 16384));
  bool found = false;
  // A group of exactly one item shows that the user event was not mixed with merged data.
  for (auto& g : groups) found |= g.size() == 1 && g[0].w0 == 0xC0010002u && g[0].w1 == 0x1234u;
  EXPECT_TRUE(found);
}

TEST(MergeProgram, RawDataStorageKeepsAnExistingFile) {
  Rig rig(RigOptions{});
  rig.start();
  std::string fresh = rig.dir().file("raw.dat"), used = rig.dir().file("used.dat");
  write_file(used, "precious");
  mergefeed::set_string("RawDataStorage", fresh);
  ASSERT_TRUE(rig.post(SIGUSR2, 8));
  ASSERT_TRUE(rig.post(SIGUSR2, 9));
  EXPECT_TRUE(has(rig.out(), "Raw data storage on " + fresh)) << rig.out();
  struct stat st {};
  EXPECT_EQ(stat(fresh.c_str(), &st), 0);
  mergefeed::set_string("RawDataStorage", used);
  ASSERT_TRUE(rig.post(SIGUSR2, 8));
  // The action was acknowledged, yet the file that was already there keeps its content.
  EXPECT_EQ(read_file(used), "precious");
}

TEST(MergeProgram, DumpFilesAreNotFollowedThroughLinks) {
  Rig rig(RigOptions{});
  rig.start();
  rig.begin_run();
  std::string victim = rig.dir().file("victim");
  write_file(victim, "keep");
  // Fails if the name already exists, which is why both files are removed at the end of the test.
  ASSERT_EQ(symlink(victim.c_str(), "/tmp/Stream1"), 0);
  mergefeed::set_int("Merge_DumpIt", 1);
  feed(rig, {{sync_at(T0), adc(1, 1, T0 + 5)}, {sync_at(T0), adc(2, 1, T0 + 6)}});
  // Two items of 8 bytes each from link 0. Link 1's dump can't be opened, but feed still needs its
  // buffer to be taken, so the merge has to go on without the dump.
  EXPECT_EQ(read_file("/tmp/Stream0").size(), 16u);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_TRUE(has(rig.out(), "cannot open dump file /tmp/Stream1")) << rig.out();
  unlink("/tmp/Stream0");
  unlink("/tmp/Stream1");
}

TEST(MergeProgram, StraySignalsEndAWaitAndAreReported) {
  RigOptions o;
  o.reporting = 0x80FFF9;  // severity 0 too
  o.receiver = false;
  Rig rig(o);
  rig.start();
  // A stray signal that comes while the merge is busy is reported at its
  // next wait, which then sleeps; one that ends a wait ends it for nothing.
  ASSERT_TRUE(rig.post(SIGUSR2, 4));
  EXPECT_TRUE(eventually([&] {
    // The signal is sent anew at each try, because a single one may arrive while the merge is busy
    // and not end a wait.
    kill(rig.pid(), SIGPIPE);
    return has(rig.out(), "Received unexpected signal");
  }));
  EXPECT_TRUE(has(rig.out(), "Received signal 13.")) << rig.out();
  // A further command must still be carried out after all the stray signals.
  EXPECT_TRUE(rig.post(SIGUSR2, 4));
  EXPECT_TRUE(has(rig.out(), "Received USR2 signal")) << rig.out();
}

TEST(MergeProgram, EndingOnCommandAndOnSignals) {
  {
    RigOptions o;
    o.receiver = false;
    Rig rig(o);
    rig.start();
    // The action is stored before the signal, since the signal is what makes the merge look at it.
    // post is not used here: it reports an action that is not completed, and this one ends the
    // program.
    mergefeed::set_int("EXEC_Action", 22);
    kill(rig.pid(), SIGUSR2);
    EXPECT_TRUE(eventually([&] { return !rig.merge().running(); })) << rig.out();
    // The program has already ended, so the SIGKILL changes nothing and 16 is the status it chose
    // itself.
    EXPECT_EQ(rig.stop_merge(SIGKILL), 16);
    EXPECT_TRUE(has(rig.out(), "Terminated at your request")) << rig.out();
    EXPECT_TRUE(has(rig.out(), "MERGE Data Acquisition will now terminate")) << rig.out();
    EXPECT_EQ(mergefeed::get_int("PID_EXEC"), 0);
  }
  struct Case {
    int sig, status;
    const char* line;
  };
  // TERM and INT are orderly ends with status 0. SEGV ends with 128 plus the signal number, the
  // way a shell reports a death by signal.
  for (const Case& c : std::vector<Case>{{SIGTERM, 0, "Received TERM signal; exiting."},
                                         {SIGINT, 0, "Received INT signal; exiting."},
                                         {SIGSEGV, 128 + SIGSEGV, "Received SEGV signal: Location 0 (0x0); exiting."}}) {
    RigOptions o;
    o.receiver = false;
    Rig rig(o);
    rig.start();
    EXPECT_EQ(rig.stop_merge(c.sig), c.status) << c.line << "\n" << rig.err();
    EXPECT_TRUE(has(rig.out(), c.line)) << rig.out();
  }
}

}  // namespace
