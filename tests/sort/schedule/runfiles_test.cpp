// The scheduler's run-file database in the test process: the input record
// selection and tape grouping against run files the tests write, progress
// written back, records changed and added by command, and the output lists
// with their insertion, naming styles and tape removal.  No handler process
// runs, so every command to one returns at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inprocess.h"
#include "runfile.h"
#include "runfiles.h"
#include "testsupport.h"

using plosk::test::capture_stdout;
using plosk::test::read_file;
using zqtest::InProcessScheduler;
using namespace zqsched;

namespace {

struct RunRec {
  const char* vol;
  const char* file;
  int start, end;
};

datarec record_of(const RunRec& r) {
  datarec d{};
  std::snprintf(d.vol_name, sizeof d.vol_name, "%s", r.vol);
  std::snprintf(d.file_name, sizeof d.file_name, "%s", r.file);
  d.start_block = r.start;
  d.end_block = r.end;
  return d;
}

// Writes "rundata" in the scheduler's directory and loads it.
void load_runs(InProcessScheduler& z, const std::vector<RunRec>& runs, headerrec1 flags = {}) {
  std::vector<datarec> records;
  for (const RunRec& r : runs) records.push_back(record_of(r));
  std::string error;
  ASSERT_TRUE(zqrun::write_runfile(z.dir().file("rundata"), zqrun::encode_runfile(flags, records), &error));
  std::snprintf(input_runfile, sizeof input_runfile, "%s", z.dir().file("rundata").c_str());
  ASSERT_EQ(load_input_runfiles(), 0);
}

// The records of the file on disc, as another reader sees them.
std::vector<datarec> file_records(InProcessScheduler& z, headerrec1* flags = nullptr, headerrec2* header = nullptr) {
  std::string text = read_file(z.dir().file("rundata"));
  std::vector<uint8_t> bytes(text.begin(), text.end());
  std::vector<datarec> out;
  std::string error;
  EXPECT_TRUE(zqrun::decode_runfile(bytes, flags, header, &out, &error)) << error;
  return out;
}

std::string assignments(const std::vector<datarec>& records) {
  std::string s;
  for (const datarec& r : records) s += std::to_string(r.assigned) + (r.current ? "c " : " ");
  return s;
}

// The stream's record is finished and written back, as at the end of a file.
void finish_current(int stream) {
  datarec& d = sort_cntl->input[stream - 1].data_record;
  d.end_block = d.start_block - 1;
  EXPECT_EQ(put_input_runfile(stream), 0);
}

TEST(InputSelection, RecordsAreHandedOutInOrderAndTapesGrouped) {
  struct Case {
    std::vector<RunRec> runs;
    int result;             // of the first request
    const char* file;       // the record handed out
    const char* assigned;   // every record after it
  } cases[] = {
      {{{"A", "run1", 5, 4}, {"B", "run2", 3, 1}}, -1, "", "0 0 "},
      {{{"A", "run1", 0, 0}, {"A", "run2", 0, 0}, {"B", "run3", 0, 0}}, 0, "run1", "1c 1 0 "},
      {{{"A", "run1", 0, 0}, {"A", "run2", 9, 3}, {"A", "run3", 0, 0}, {"B", "run4", 0, 0}}, 0, "run1", "1c 1 1 0 "},
      {{{"DISC", "d1", 0, 0}, {"DISC", "d2", 0, 0}}, 0, "d1", "1c 0 "},
      {{{"NET", "n1", 0, 0}, {"NET", "n2", 0, 0}, {"NULL", "x", 0, 0}, {"NULL", "y", 0, 0}}, 0, "n1", "1c 0 0 0 "},
      {{{"A", "done", 6, 2}, {"A", "run2", 0, 0}, {"A", "run3", 0, 0}}, 0, "run2", "0 1c 1 "},
      {{{"A", "last", 0, 0}}, 0, "last", "1c "},
  };
  for (const Case& c : cases) {
    InProcessScheduler z;
    ASSERT_TRUE(z.ok());
    load_runs(z, c.runs);
    datarec r{};
    std::string out = capture_stdout([&] { EXPECT_EQ(input_runfile_get(1, &r), c.result) << c.file; });
    EXPECT_EQ(assignments(file_records(z)), c.assigned) << c.file;
    if (c.result < 0) {
      EXPECT_NE(out.find("No more input data files to process"), std::string::npos);
      continue;
    }
    EXPECT_STREQ(r.file_name, c.file);
    EXPECT_EQ(r.start_block, 1);           // 0 read as 1 at load
    EXPECT_EQ(r.end_block, 0x7fffffff);    // 0 read as the whole file
  }
}

TEST(InputSelection, GroupedRecordsAreReassignedAndOrderIsKept) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  load_runs(z, {{"A", "run1", 0, 0}, {"A", "run2", 0, 0}, {"B", "run3", 2, 8}});
  EXPECT_EQ(allocate_input_runfiles(), 0);
  EXPECT_STREQ(sort_cntl->input[0].data_record.file_name, "run1");
  EXPECT_EQ(sort_cntl->input[0].nth_record, 1);
  finish_current(1);
  std::string out = capture_stdout([&] { EXPECT_EQ(allocate_input_runfile(1), -2); });  // no input process
  EXPECT_NE(out.find("Scheduler: re-assigning runfile 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Input runfile has already been started by a previous sort run"), std::string::npos);
  EXPECT_NE(out.find("Input stream 1: New runfile allocated run2"), std::string::npos);
  EXPECT_EQ(sort_cntl->input[0].nth_record, 2);
  finish_current(1);
  allocate_input_runfile(1);
  EXPECT_STREQ(sort_cntl->input[0].data_record.file_name, "run3");
  EXPECT_EQ(sort_cntl->input[0].data_record.start_block, 2);
  EXPECT_EQ(assignments(file_records(z)), "1 1 1c ");
  // A record made free again behind the last one handed out is not taken.
  EXPECT_EQ(z("i runinfo 1 A again 0 0"), "OK");
  out = capture_stdout([&] { EXPECT_EQ(allocate_input_runfile(1), -1); });
  EXPECT_NE(out.find("Input_runfile_get: New runfile=0 old=2 ..."), std::string::npos) << out;
  // All finished: the sort has nothing to go on with.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(z("i runinfo " + std::to_string(n) + " A x 5 4"), "OK");
  ASSERT_EQ(load_input_runfiles(), 0);
  EXPECT_EQ(allocate_input_runfiles(), -1);
  EXPECT_EQ(std::string(reply()), "Input stream 1: No more runfiles to process!");
}

TEST(InputProgress, WrittenBackToTheRecordInUseOnly) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  load_runs(z, {{"DISC", "/d/run1", 0, 0}, {"DISC", "/d/run2", 0, 0}});
  EXPECT_EQ(put_input_runfile(1), -1);  // nothing handed out yet
  ASSERT_EQ(allocate_input_runfiles(), 0);
  datarec& d = sort_cntl->input[0].data_record;
  d.start_block = 41;
  std::snprintf(d.last_file_name, sizeof d.last_file_name, "part7");
  d.current_block = 40;
  EXPECT_EQ(put_input_runfile(1), 0);
  headerrec2 header{};
  std::vector<datarec> records = file_records(z, nullptr, &header);
  EXPECT_EQ(records[0].start_block, 41);
  EXPECT_STREQ(records[0].last_file_name, "part7");
  EXPECT_EQ(records[0].current_block, 40);
  EXPECT_EQ(records[0].current, 0);
  EXPECT_EQ(records[0].assigned, 1);
  EXPECT_EQ(header.assigned_flag, 0);
  // The next sort loads the file again and resumes there.
  ASSERT_EQ(load_input_runfiles(), 0);
  ASSERT_EQ(allocate_input_runfiles(), 0);
  EXPECT_EQ(d.start_block, 41);
  EXPECT_STREQ(d.last_file_name, "part7");
  // The stream reading another file than the record in use: not written.
  finish_current(1);
  EXPECT_EQ(allocate_input_runfile(1), -2);
  std::snprintf(d.file_name, sizeof d.file_name, "/d/other");
  d.start_block = 99;
  EXPECT_EQ(put_input_runfile(1), -1);
  EXPECT_NE(read_file(z.dir().file("sortlog"))
                .find("***error: input_runfile_set: tape name mismatch: /d/run2 (current), /d/other (read)"),
            std::string::npos);
  EXPECT_EQ(file_records(z)[1].start_block, 1);
}

TEST(InputProgress, InitialGainMatchingMarksRecordsDoneAndTheFlagsGoBack) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  load_runs(z, {{"DISC", "a", 0, 0}, {"DISC", "b", 0, 0}}, {1, 1});
  EXPECT_EQ(sort_cntl->agptr.autogain_requested, 1);
  EXPECT_EQ(sort_cntl->agptr.init_autogain_flag, 1);
  ASSERT_EQ(allocate_input_runfiles(), 0);
  sort_cntl->input[0].data_record.start_block = 50;
  EXPECT_EQ(put_input_runfile(1), 0);
  std::vector<datarec> records = file_records(z);
  EXPECT_EQ(records[0].assigned, -1);
  EXPECT_EQ(records[0].start_block, 1);  // the progress is not kept
  allocate_input_runfile(1);
  EXPECT_STREQ(sort_cntl->input[0].data_record.file_name, "b");
  // The event process clears the flag; the unload writes it to the file.
  sort_cntl->agptr.init_autogain_flag = 0;
  EXPECT_EQ(unload_input_runfiles(1), 0);
  EXPECT_FALSE(input_runfile_loaded());
  headerrec1 flags{};
  file_records(z, &flags);
  EXPECT_EQ(flags.autogain_requested, 1);
  EXPECT_EQ(flags.init_autogain_flag, 0);
  // A restart makes every record free and the current-file number 0.
  ASSERT_EQ(load_input_runfiles(), 0);
  allocate_input_runfiles();
  restart_input_runfiles();
  EXPECT_EQ(previous_input_record(), -1);
  EXPECT_EQ(assignments(file_records(z)), "0 0 ");
}

TEST(InputRecords, ChangedAndAddedByCommand) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z("i runinfo 1 A run1 0 0"), "Runfile not connected");
  load_runs(z, {{"A", "run1", 0, 0}, {"A", "run2", 0, 0}, {"B", "run3", 0, 0}});
  EXPECT_EQ(z("i runinfo 1 ?"), "OK A run1 1 2147483647");
  const int changed = input_records_changed();
  EXPECT_EQ(z("i runinfo 2 B run9 3 7"), "OK");
  EXPECT_EQ(z("i runinfo 2 B run9 3 7"), "OK");
  EXPECT_EQ(z("i runinfo 2 ?"), "OK B run9 3 7");
  EXPECT_EQ(z("i runinfo 4 ?"), "Invalid runinfo record");
  EXPECT_EQ(input_records_changed(), changed + 1);  // the same values again change nothing
  // Beyond the end: the file grows to hold the record.
  EXPECT_EQ(z("i runinfo 5 C run5 0 9"), "OK");
  headerrec2 header{};
  std::vector<datarec> records = file_records(z, nullptr, &header);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_STREQ(records[3].vol_name, "");
  EXPECT_STREQ(records[4].file_name, "run5");
  EXPECT_EQ(records[4].start_block, 1);
  EXPECT_EQ(read_file(z.dir().file("rundata")).size(), 24u + 5 * 456);
  EXPECT_EQ(z("i runinfo 3 eof"), "OK");
  file_records(z, nullptr, &header);
  EXPECT_EQ(header.nfiles, 3);
  EXPECT_EQ(z("i runinfo 4 ?"), "Invalid runinfo record");
  // Raising the count again shows what the file holds there.
  EXPECT_EQ(z("i runinfo 5 eof"), "OK");
  EXPECT_EQ(z("i runinfo 5 ?"), "OK C run5 1 9");
  EXPECT_EQ(z("i runinfo 1000 D far 0 0"), "OK");
  EXPECT_EQ(read_file(z.dir().file("rundata")).size(), 24u + 1000 * 456);
  // A record in use is marked in the query.
  EXPECT_EQ(allocate_input_runfiles(), 0);
  EXPECT_EQ(z("i runinfo 1 ?"), "OK A run1 1 2147483647 assigned 1 <<");
}

TEST(OutputLists, SetGetEndAndInsert) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z("o runinfo 1 1 ?"), "Runinfo record number too big");
  EXPECT_EQ(z("o runinfo 1 1 DISC out 0 0"), "OK");
  EXPECT_EQ(z("o runinfo 1 1 ?"), "OK DISC out 1 2147483647");
  EXPECT_EQ(z("o runinfo 1 2 DISC two 5 6"), "OK");
  EXPECT_EQ(z("o runinfo 1 3 DISC three 0 0"), "OK");
  EXPECT_EQ(z("o runinfo 1 3 eof"), "OK");
  EXPECT_EQ(output_list_files(1), 2);
  EXPECT_EQ(z("o runinfo 1 3 ?"), "Runinfo record number too big");
  EXPECT_EQ(z("o runinfo 2 1 ?"), "Runinfo record number too big");
  EXPECT_EQ(output_runrec_set(1, 1025, "A", "b", 0, 0), -1);
  EXPECT_EQ(std::string(reply()), "Runinfo record number too large");

  // Insertion on a tape stream: the name as a tape label takes it.
  sort_cntl->output[1].handler = TAPE_HANDLER;
  EXPECT_EQ(output_runrec_insert(2, 2, "T1", "x", 0, 0), -1);  // past the end of an empty list
  EXPECT_EQ(output_runrec_insert(2, 1, "T1", "run_0123.data", 0, 0), 0);
  EXPECT_EQ(output_runrec_insert(2, 1, "T0", "ab", 3, 0), 0);
  EXPECT_EQ(output_runrec_insert(2, 3, "", "", 0, 4), 0);  // a copy of the record before it
  EXPECT_EQ(z("o runinfo 2 1 ?"), "OK T0 AB 3 2147483647");
  EXPECT_EQ(z("o runinfo 2 2 ?"), "OK T1 R3DATA 1 2147483647");
  EXPECT_EQ(z("o runinfo 2 3 ?"), "OK T1 R3DATA 1 4");
  EXPECT_NE(read_file(z.dir().file("sortlog")).find("Output: Truncating new filename from <run_0123.data> to <R3DATA> ...\n"),
            std::string::npos);
  // On a disc stream the volume is DISC and the name unchanged.
  sort_cntl->output[2].handler = DISC_HANDLER;
  EXPECT_EQ(output_runrec_insert(3, 1, "ANY", "/data/out_1.x", 0, 0), 0);
  EXPECT_EQ(z("o runinfo 3 1 ?"), "OK DISC /data/out_1.x 1 2147483647");
  // A full list takes no more, and is left as it was.
  sort_cntl->output[3].handler = DISC_HANDLER;
  for (int i = 1; i <= kOutputListSize; ++i) ASSERT_EQ(output_runrec_set(4, i, "DISC", "f", 0, 0), 0);
  EXPECT_EQ(output_runrec_insert(4, 1, "", "g", 0, 0), -1);
  EXPECT_EQ(output_list_files(4), kOutputListSize);
  EXPECT_EQ(output_runrec_insert(3, 1, "", std::string(201, 'n').c_str(), 0, 0), -1);
  EXPECT_EQ(std::string(reply()), "Invalid runinfo record length");
  EXPECT_EQ(output_list_files(3), 1);
  // A name of 200 characters fills its field.
  EXPECT_EQ(output_runrec_insert(3, 1, "", std::string(200, 'n').c_str(), 0, 0), 0);
  EXPECT_EQ(z("o runinfo 3 1 ?"), "OK DISC " + std::string(200, 'n') + " 1 2147483647");
}

TEST(OutputLists, DiscFilesAreNamedFromTheInputAndCounted) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  output_stream_struct& o = sort_cntl->output[0];
  o.handler = DISC_HANDLER;
  ASSERT_EQ(sort_cntl->output_style, 7);
  EXPECT_EQ(z("o runinfo 1 1 DISC /out/ 0 0"), "OK");
  std::snprintf(sort_cntl->input[0].data_record.file_name, 200, "/data/run1");
  std::vector<std::string> names;
  for (int sort = 0; sort < 2; ++sort) {
    o.stream_state = 0;
    ASSERT_EQ(allocate_output_runfiles(), 0) << reply();
    names.push_back(o.data_record.file_name);
    // Each further input file: the output file ended, the next one opened.
    o.stream_state = HS_GOING;
    for (int file = 0; file < 2; ++file) {
      o.data_record.end_block = o.data_record.start_block - 1;
      put_output_runfile(1);
      EXPECT_EQ(allocate_output_runfile(1), -2);  // allocated; no output process answers
      names.push_back(o.data_record.file_name);
      EXPECT_STREQ(o.data_record.vol_name, "DISC");
    }
    o.data_record.end_block = o.data_record.start_block - 1;
    put_output_runfile(1);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"/out/run1000", "/out/run1001", "/out/run1002", "/out/run1000",
                                             "/out/run1001", "/out/run1002"}));
  // The template record stays at the end of the list.
  datarec last{};
  ASSERT_EQ(output_runrec_get(1, output_list_files(1), &last), 0);
  EXPECT_STREQ(last.file_name, "/out/");
}

TEST(OutputLists, StylesWithoutCountersAndTapeVolumes) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  output_stream_struct& o = sort_cntl->output[0];
  // Style 4 without a counter: one output file per sort.
  sort_cntl->output_style = 4;
  o.handler = DISC_HANDLER;
  EXPECT_EQ(z("o runinfo 1 1 DISC /o/a 0 0"), "OK");
  EXPECT_EQ(z("o runinfo 1 2 DISC /o/b 0 0"), "OK");
  ASSERT_EQ(allocate_output_runfiles(), 0);
  EXPECT_STREQ(o.data_record.file_name, "/o/a");
  o.stream_state = HS_GOING;
  EXPECT_EQ(allocate_output_runfile(1), -1);
  // Style 0: the list's records in turn, then no more.
  sort_cntl->output_style = 0;
  o.data_record.end_block = 0;
  put_output_runfile(1);
  EXPECT_EQ(allocate_output_runfile(1), -2);
  EXPECT_STREQ(o.data_record.file_name, "/o/b");
  o.data_record.end_block = 0;
  put_output_runfile(1);
  std::string out = capture_stdout([&] { EXPECT_EQ(allocate_output_runfile(1), -1); });
  EXPECT_NE(out.find("Output stream 1: No more runfiles to allocate!"), std::string::npos) << out;
  // Style 2 on a tape stream: every later file on a volume of its own.
  clear_output_lists();
  sort_cntl->output_style = 2;
  o.handler = TAPE_HANDLER;
  o.stream_state = 0;
  EXPECT_EQ(z("o runinfo 1 1 TAPE OUT 0 0"), "OK");
  ASSERT_EQ(allocate_output_runfiles(), 0);
  o.stream_state = HS_GOING;
  o.data_record.end_block = 0;
  put_output_runfile(1);
  EXPECT_EQ(allocate_output_runfile(1), -2);
  EXPECT_STREQ(o.data_record.vol_name, "TAPE01");
  EXPECT_STREQ(o.data_record.file_name, "TAPE01");
}

TEST(OutputLists, AFinishedTapeTakesItsLaterRecordsWithIt) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  for (RunRec r : std::vector<RunRec>{{"T1", "a", 0, 0}, {"T1", "b", 0, 0}, {"T2", "c", 0, 0}, {"DISC", "d", 0, 0},
                                {"T1", "e", 0, 0}})
    ASSERT_EQ(output_runrec_set(1, output_list_files(1) + 1, r.vol, r.file, 0, 0), 0);
  output_stream_struct& o = sort_cntl->output[0];
  std::snprintf(o.data_record.vol_name, sizeof o.data_record.vol_name, "T1");
  EXPECT_EQ(output_runrec_removetape(1, 2), 0);
  EXPECT_EQ(output_list_files(1), 3);
  EXPECT_EQ(z("o runinfo 1 1 ?"), "OK T1 a 1 2147483647");
  EXPECT_EQ(z("o runinfo 1 2 ?"), "OK T2 c 1 2147483647");
  EXPECT_EQ(z("o runinfo 1 3 ?"), "OK DISC d 1 2147483647");
  std::snprintf(o.data_record.vol_name, sizeof o.data_record.vol_name, "DISC");
  EXPECT_EQ(output_runrec_removetape(1, 1), 0);
  EXPECT_EQ(output_list_files(1), 3);
  // The end of the list (the last file has ended) is not a command's error.
  const std::string before = reply();
  EXPECT_EQ(output_runrec_removetape(1, 4), -1);
  EXPECT_EQ(std::string(reply()), before);
}

TEST(OutputLists, AWildcardInputNamesTheOutputOnceItIsOpen) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  output_stream_struct& o = sort_cntl->output[0];
  o.handler = DISC_HANDLER;
  EXPECT_EQ(z("o runinfo 1 1 DISC /o/ 0 0"), "OK");
  input_stream_struct& in = sort_cntl->input[0];
  std::snprintf(in.data_record.file_name, 200, "/d/run*");
  std::snprintf(in.data_record.actual_file_name, 200, "/d/run7");
  // Not open, and the sort no longer going: the wait gives up.
  run_state = HS_FLUSHING;
  EXPECT_EQ(allocate_output_runfiles(), -1);
  EXPECT_EQ(std::string(reply()), "Output stream 1: No more runfiles to allocate!");
  run_state = HS_GOING;
  in.stream_state = 1;
  ASSERT_EQ(allocate_output_runfiles(), 0);
  EXPECT_STREQ(o.data_record.file_name, "/o/run7000");
}

}  // namespace
