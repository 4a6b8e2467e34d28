// The run-file database.  The input run file is mapped shared and read and
// written in place, one big-endian field at a time (RecordRef); its record
// count is checked against the file's size when it is loaded, and every
// record number against that count, so nothing outside the mapping is ever
// touched.  The output lists live in this process only, in native records.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runfile.h"
#include "runfiles.h"
#include "scheduler.h"

namespace zqsched {

namespace {

using zqrun::RecordRef;
using zqrun::RunFileView;

zqrun::MappedRunFile input_file;
// Each record as the sort found it when it loaded the run file (or as a
// runinfo command defined it since): a restart of the input reads every
// record again from there, also one read part-way or finished meanwhile.
std::vector<datarec> first_records;

void keep_first(int n, const RecordRef& r) {
  if (n < 1) return;
  if (first_records.size() < static_cast<size_t>(n)) first_records.resize(static_cast<size_t>(n));
  first_records[static_cast<size_t>(n - 1)] = r.get();
}
int input_changes = 0;
int previous_input_runfile = -1;

struct OutputList {
  headerrec2 header{};
  datarec rec[kOutputListSize];
};
OutputList output_lists[SORT_OUTPUT_STREAMS];
int output_changes = 0;
int file_incremental_record = 0;

int load(const int32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
void store(int32_t* word, int value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

// A name field of a native record, up to its first zero byte.
template <size_t N>
std::string name(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Stores `v` into a native name field when it fits with its zero byte.
template <size_t N>
bool set_name(char (&field)[N], std::string_view v) {
  if (v.size() >= N) return false;
  std::memset(field, 0, N);
  std::memcpy(field, v.data(), v.size());
  return true;
}

// A record's file name may fill its field (200 characters, no zero byte):
// every reader takes it with the field's length.
bool set_file(char (&field)[sizeof datarec{}.file_name], std::string_view v) {
  if (v.size() > sizeof field) return false;
  std::memset(field, 0, sizeof field);
  std::memcpy(field, v.data(), v.size());
  return true;
}

// The names of the volumes that are not tapes.
bool non_tape(std::string_view volume) { return volume == "DISC" || volume == "NULL" || volume == "NET"; }

int streams_in_use() {
  const int n = sort_cntl->input_streams_inuse;
  return n < 0 ? 0 : n > 1 ? 1 : n;  // the table holds one input stream record
}

OutputList& list_of(int stream) { return output_lists[stream - 1]; }
bool output_stream_ok(int stream) { return stream >= 1 && stream <= SORT_OUTPUT_STREAMS; }

void empty_output_record(datarec& r, int start, int end) {
  std::memset(&r, 0, sizeof r);
  r.start_block = start;
  r.end_block = end;
}

}  // namespace

// ---- input run file ------------------------------------------------------------

bool input_runfile_loaded() { return input_file.is_open(); }
int previous_input_record() { return previous_input_runfile; }
int input_records_changed() { return input_changes; }

void reset_input_runfiles() {
  if (input_file.is_open()) {
    RunFileView v = input_file.view();
    for (int n = 1; n <= v.nfiles(); ++n) {
      RecordRef r = v.record(n);
      if (r.start_block() == 0) r.set_start_block(1);
      if (r.end_block() == 0) r.set_end_block(zqrun::kEndAll);
      r.set_assigned(0);
      r.set_current(0);
    }
  }
  previous_input_runfile = -1;
  if (trace >= 1) std::printf("Input_runfiles: reset ...\n");
}

void restart_input_runfiles() {
  if (input_file.is_open()) {
    RunFileView v = input_file.view();
    v.set_nthfile(0);
    for (int n = 1; n <= v.nfiles() && n <= static_cast<int>(first_records.size()); ++n) {
      RecordRef r = v.record(n);
      const datarec& first = first_records[static_cast<size_t>(n - 1)];
      if (r.vol_name() != name(first.vol_name) || r.file_name() != name(first.file_name)) continue;
      r.set_start_block(first.start_block);
      r.set_end_block(first.end_block);
      r.set_current_block(first.current_block);
      r.set_filename_pointer(first.filename_pointer);
      r.set_last_file_name(name(first.last_file_name));
    }
  }
  reset_input_runfiles();
}

int load_input_runfiles() {
  if (trace >= 2) std::printf("Entering load_input_runfiles ..\n");
  if (input_file.is_open() && unload_input_runfiles(0) != 0) return -1;
  if (trace >= 2) std::printf("Opening new runfile %s ..\n", input_runfile);
  std::string why;
  // Opened (for reading and writing in place) with the rights of whoever
  // named the sort directory.
  zqrun::MappedRunFile::Status opened = zqrun::MappedRunFile::Status::OpenFailed;
  {
    plosk::files::FileRights rights(writers().sortdir_uid);
    if (rights.ok()) opened = input_file.open(input_runfile, &why);
    else why = "cannot take the rights of uid " + std::to_string(writers().sortdir_uid);
  }
  switch (opened) {
    case zqrun::MappedRunFile::Status::Ok: break;
    case zqrun::MappedRunFile::Status::OpenFailed:
      std::printf("Runfile opening: %s\n", why.c_str());
      sort_message("Cannot open rundata file\n", 0);
      return -1;
    case zqrun::MappedRunFile::Status::Invalid: {
      // Refused before anything of it is mapped: the reason goes to the log.
      char line[512];
      std::snprintf(line, sizeof line, "Runfile %.200s refused: %s\n", input_runfile, why.c_str());
      sort_message(line, 0);
      return -1;
    }
    case zqrun::MappedRunFile::Status::MapFailed: {
      std::printf("Runfile mapping: %s\n", why.c_str());
      sort_message(">>>error: mapping runfiles info file\n", 0);
      char line[300];
      std::snprintf(line, sizeof line, "%s\n", why.c_str());
      sort_message(line, 1);
      return -1;
    }
  }
  if (trace >= 2) {
    std::printf("Mapping new runfile %s ..\n", input_runfile);
    std::printf("Mapping address=%p\n", input_file.address());
  }
  reset_input_runfiles();
  first_records.clear();
  for (int n = 1; n <= input_file.view().nfiles(); ++n) keep_first(n, input_file.view().record(n));
  sort_cntl->agptr = input_file.view().gain_flags();
  if (trace >= 2)
    std::printf("Autogain flags: requested %d init %d\n", sort_cntl->agptr.autogain_requested,
                sort_cntl->agptr.init_autogain_flag);
  return 0;
}

int unload_input_runfiles(int final) {
  if (!input_file.is_open()) return 0;
  if (trace >= 2) std::printf("Entering unload_input_runfiles (%d) ...\n", final);
  if (final == 0) {
    for (int s = 1; s <= streams_in_use(); ++s) {
      store(&sort_cntl->input_command_stream, s);
      if (send_ih(HC_REVOKE) == -1) {
        set_reply("Input stream %d: Runfile de-allocation error!", s);
        return -1;
      }
      sort_cntl->input[s - 1].data_record.vol_name[0] = '\0';
    }
  }
  input_file.view().set_gain_flags(sort_cntl->agptr);
  std::string why;
  if (input_file.close(&why) != 0) {
    sort_message(sort_cntl->divider, 1);
    char line[300];
    std::snprintf(line, sizeof line, "%s\n", why.c_str());
    sort_message(line, 1);
  }
  return 0;
}

void assign_same_tape(int stream, int n) {
  if (trace >= 1) std::printf("Assign_same_tape: stream=%d n=%d\n", stream, n);
  if (!input_file.is_open()) return;
  RunFileView v = input_file.view();
  const int nfiles = v.nfiles();
  if (n < 0 || n >= nfiles - 1) return;
  const std::string tape(v.record(n + 1).vol_name());
  if (non_tape(tape)) return;
  for (int i = n + 1; i < nfiles; ++i) {
    RecordRef r = v.record(i + 1);
    if (trace >= 3)
      std::printf("       n=%d tape=%s rfptr=%p vol=%s file %s ass=%d\n", i, tape.c_str(), static_cast<void*>(r.bytes()),
                  std::string(r.vol_name()).c_str(), std::string(r.file_name()).c_str(), r.assigned());
    if (r.vol_name() != tape) break;
    r.set_assigned(stream);
  }
}

int input_runfile_get(int stream, datarec* out) {
  if (trace >= 1) std::printf(">>>Input_runinfo_get();\n");
  if (!input_file.is_open()) {
    std::printf("No more input data files to process\n");
    return -1;
  }
  RunFileView v = input_file.view();
  const int nfiles = v.nfiles();
  if (trace >= 3) {
    std::printf("    check file ranges...\n");
    std::printf("    inrhptr->nthfile=%d\n", v.nthfile());
    std::printf("    inrhptr->nfiles=%d\n", nfiles);
  }
  int taken = -1, result = -1;
  for (int i = 0; i < nfiles && taken < 0; ++i) {
    RecordRef r = v.record(i + 1);
    const int assigned = r.assigned();
    if (trace >= 3)
      std::printf("    stream %d: n=%d inrfptr=%p ass=%d vol=%s file=%s\n", stream, i, static_cast<void*>(r.bytes()),
                  assigned, std::string(r.vol_name()).c_str(), std::string(r.file_name()).c_str());
    if (assigned != 0 && assigned != stream) continue;
    // The stream's record still being read (its end not told yet) is given
    // again also when a stop found every block of it read: its last blocks
    // may wait in the rings, and the input carries on to its end.  Passed
    // over, the next record would be given while the input is still in this
    // one, and this one's end would then finish the next record unread.
    const bool still_read = assigned == stream && r.current() != 0;
    if (r.start_block() > r.end_block() && !still_read) {
      r.set_current(0);
      continue;
    }
    if (assigned == stream) {
      r.set_current(1);
      std::printf("Scheduler: re-assigning runfile %d\n", i);
      result = 1;
    } else {
      r.set_assigned(stream);
      assign_same_tape(stream, i);
      result = 0;
    }
    taken = i;
  }
  if (taken < 0) {
    std::printf("No more input data files to process\n");
    return -1;
  }
  // Records are handed out in increasing order; the stream's own record is
  // given again after a stop, so that the next go goes on with it.
  if (taken < previous_input_runfile || (taken == previous_input_runfile && result != 1)) {
    std::printf("Input_runfile_get: New runfile=%d old=%d ...\n", taken, previous_input_runfile);
    return -1;
  }
  previous_input_runfile = taken;
  RecordRef r = v.record(taken + 1);
  std::memset(out, 0, sizeof *out);
  // The copies keep a terminating zero in their fields (a file name may
  // fill its field).
  set_name(out->vol_name, r.vol_name().substr(0, sizeof out->vol_name - 1));
  set_file(out->file_name, r.file_name());
  set_name(out->last_file_name, r.last_file_name().substr(0, sizeof out->last_file_name - 1));
  out->start_block = r.start_block();
  out->end_block = r.end_block();
  out->current_block = r.current_block();
  sort_cntl->input[stream - 1].nth_record = taken + 1;
  if (r.current() != 0) std::printf("Input runfile has already been started by a previous sort run\n");
  r.set_current(1);
  if (trace >= 1)
    std::printf("[tapeget:%8s:%8s:%10ld:%10ld]\n", out->vol_name, name(out->file_name).c_str(),
                static_cast<long>(out->start_block), static_cast<long>(out->end_block));
  return result;
}

int input_runrec_get(int n, datarec* out) {
  if (!input_file.is_open()) {
    set_reply("Runfile not connected");
    return -1;
  }
  RunFileView v = input_file.view();
  if (n < 1 || n > v.nfiles()) {
    set_reply("Invalid runinfo record");
    return -1;
  }
  *out = v.record(n).get();
  if (trace >= 1)
    std::printf("[infoget:%8s:%8s:%10ld:%10ld (%d:%d)]\n", name(out->vol_name).c_str(), name(out->file_name).c_str(),
                static_cast<long>(out->start_block), static_cast<long>(out->end_block), out->assigned, out->current);
  return 0;
}

int input_runrec_set(int stream, int n, const char* volume, const char* file, int start, int end) {
  (void)stream;
  if (n < 1 || n > kInputRecordsMost) {
    set_reply("Invalid runinfo record");
    return -1;
  }
  if (!input_file.is_open()) {
    set_reply("Runfile not connected");
    return -1;
  }
  const std::string_view vol(volume), fil(file);
  if (vol.size() >= sizeof datarec{}.vol_name || fil.size() > sizeof datarec{}.file_name) {
    set_reply("Invalid runinfo record length");
    return -1;
  }
  // A record beyond the file's end: the file grows to hold it (zero records
  // in between, as they would stand in a file written with them empty).
  std::string why;
  if (n > input_file.view().capacity() && !input_file.reserve(n, &why)) {
    std::printf("Runfile extension to %d records failed: %s\n", n, why.c_str());
    set_reply("Runfile extension failed: %.200s", why.c_str());
    return -1;
  }
  RunFileView v = input_file.view();
  if (v.nfiles() < n) v.set_nfiles(n);
  RecordRef r = v.record(n);
  if (r.vol_name() != vol || r.file_name() != fil || r.start_block() != start || r.end_block() != end) ++input_changes;
  if (vol == "eof") {
    v.set_nfiles(n);
    return 0;
  }
  r.set_vol_name(vol);
  r.set_file_name(fil);
  r.set_start_block(start == 0 ? 1 : start);
  r.set_end_block(end == 0 ? zqrun::kEndAll : end);
  r.set_assigned(0);
  r.set_current(0);
  r.set_last_file_name("");
  r.set_current_block(0);
  keep_first(n, r);
  if (trace >= 1)
    std::printf("[infoset:%8s:%8s:%10ld:%10ld]\n", volume, file, static_cast<long>(r.start_block()),
                static_cast<long>(r.end_block()));
  return 0;
}

int input_runfile_set(int stream, const char* volume, const char* file, int start, int end, const char* last_file,
                      int current_block) {
  if (!input_file.is_open()) return -1;
  RunFileView v = input_file.view();
  for (int n = 1; n <= v.nfiles(); ++n) {
    RecordRef r = v.record(n);
    if (r.assigned() != stream || r.current() == 0) continue;
    char line[512];
    if (r.vol_name() != volume) {
      std::snprintf(line, sizeof line, "***error: input_runfile_set: tape name mismatch: %s (current), %s (read)\n",
                    std::string(r.vol_name()).c_str(), volume);
      sort_message(line, 0);
      return -1;
    }
    if (r.file_name() != file) {
      std::snprintf(line, sizeof line, "***error: input_runfile_set: tape name mismatch: %s (current), %s (read)\n",
                    std::string(r.file_name()).c_str(), file);
      sort_message(line, 0);
      return -1;
    }
    if (sort_cntl->agptr.init_autogain_flag == 0) {
      r.set_start_block(start);
      r.set_end_block(end);
      r.set_last_file_name(std::string_view(last_file).substr(0, sizeof datarec{}.last_file_name - 1));
      r.set_current_block(current_block);
      r.set_current(0);
    } else {
      r.set_assigned(-1);
      r.set_current(0);
    }
    v.set_assigned_flag(0);
    return 0;
  }
  return -1;
}

int put_input_runfile(int stream) {
  int ret = -1;
  if (input_file.is_open() && stream >= 1 && stream <= 1) {
    const datarec& d = sort_cntl->input[stream - 1].data_record;
    ret = input_runfile_set(stream, name(d.vol_name).c_str(), name(d.file_name).c_str(), d.start_block, d.end_block,
                            name(d.last_file_name).c_str(), d.current_block);
  }
  if (trace >= 3) std::printf("Put_input_runfile stream %d returning %d ...\n", stream, ret);
  return ret;
}

int put_input_progress(int stream) {
  const int ret = put_input_runfile(stream);
  if (!input_file.is_open() || stream < 1 || stream > 1) return ret;
  // The record stays the one being read: the close-down writes its
  // progress again.
  const datarec& d = sort_cntl->input[stream - 1].data_record;
  RunFileView v = input_file.view();
  const int n = sort_cntl->input[stream - 1].nth_record;
  if (n >= 1 && n <= v.nfiles()) {
    RecordRef r = v.record(n);
    if (r.assigned() == stream && r.vol_name() == name(d.vol_name) && r.file_name() == name(d.file_name))
      r.set_current(1);
  }
  return ret;
}

namespace {

// allocate_input_runfile, telling whether a record was handed out.
int allocate_input(int stream, bool* allocated) {
  *allocated = false;
  input_stream_struct& in = sort_cntl->input[stream - 1];
  std::memset(&in.data_record, 0, sizeof in.data_record);
  datarec r{};
  if (input_runfile_get(stream, &r) < 0) return -1;
  *allocated = true;
  datarec& d = in.data_record;
  std::memcpy(d.vol_name, r.vol_name, sizeof d.vol_name);
  std::memcpy(d.file_name, r.file_name, sizeof d.file_name);
  std::memcpy(d.last_file_name, r.last_file_name, sizeof d.last_file_name);
  d.start_block = r.start_block;
  d.end_block = r.end_block;
  d.current_block = r.current_block;
  if (trace >= 2)
    std::printf("Allocate_input_runfile for stream %d: %s %s %d %d [%s %d]\n", stream, d.vol_name,
                name(d.file_name).c_str(), d.start_block, d.end_block, d.last_file_name, d.current_block);
  store(&sort_cntl->input_command_stream, stream);
  const int answer = send_ih(HC_NEWRECORD);
  if (answer == -1) set_reply("Input stream %d: Runfile error!", stream);
  std::printf("Input stream %d: New runfile allocated %s\n", stream, name(d.file_name).c_str());
  return answer;
}

}  // namespace

int allocate_input_runfile(int stream) {
  if (stream < 1 || stream > 1) return -1;
  bool allocated = false;
  const int answer = allocate_input(stream, &allocated);
  return allocated ? answer : -1;
}

int allocate_input_runfiles() {
  for (int s = 1; s <= streams_in_use(); ++s) {
    bool allocated = false;
    allocate_input(s, &allocated);
    if (allocated) continue;
    if (s == 1) {
      set_reply("Input stream %d: No more runfiles to process!", s);
      return -1;
    }
    set_reply("OK Input stream %d: Not allocated runfile", s);
  }
  return 0;
}

// ---- output lists ------------------------------------------------------------------

int output_records_changed() { return output_changes; }

int output_list_files(int stream) { return output_stream_ok(stream) ? list_of(stream).header.nfiles : 0; }

void output_list_default(int stream) {
  if (!output_stream_ok(stream)) return;
  OutputList& l = list_of(stream);
  empty_output_record(l.rec[0], 1, zqrun::kEndAll);
  set_name(l.rec[0].vol_name, "NULL");
  set_name(l.rec[0].file_name, "NULL");
  l.header.nfiles = 4;
}

void reset_output_runfiles(int stream) {
  if (!output_stream_ok(stream)) return;
  for (datarec& r : list_of(stream).rec) empty_output_record(r, 1, zqrun::kEndAll);
}

void clear_output_lists() {
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    reset_output_runfiles(s);
    list_of(s).header = headerrec2{};
  }
  output_changes = 0;
  file_incremental_record = 0;
}

int unload_output_runfiles(int stream) {
  if (trace >= 2) std::printf("Entering unload_output_runfiles stream %d ..\n", stream);
  if (!output_stream_ok(stream)) return -1;
  output_stream_struct& o = sort_cntl->output[stream - 1];
  if (o.enabled != 0) {
    store(&sort_cntl->output_command_stream, stream);
    if (send_oh(HC_REVOKE) == -1) {
      set_reply("Output stream %d: Runfile de-allocation error!", stream);
      return -1;
    }
    o.data_record.vol_name[0] = '\0';
  }
  list_of(stream).header.nfiles = 0;
  return stream;
}

int load_output_runfiles(int stream) {
  if (trace >= 2) std::printf("Entering load_output_runfiles  stream %d..\n", stream);
  if (unload_output_runfiles(stream) < 0) return -1;
  if (sort_cntl->output[stream - 1].enabled != 0) {
    OutputList& l = list_of(stream);
    l.header.nfiles = 0;
    l.header.nthfile = 0;
    reset_output_runfiles(stream);
  }
  return -1;  // no output run-info file exists to be read
}

int output_runfile_get(int stream, int* n, datarec* out) {
  if (trace >= 1) std::printf(">>>output_runfile_get(%d);\n", stream);
  if (!output_stream_ok(stream)) return -1;
  OutputList& l = list_of(stream);
  const int nfiles = l.header.nfiles;
  if (nfiles <= 0) {
    std::printf("No output data files to process\n");
    return -1;
  }
  for (int i = 0; i < nfiles && i < kOutputListSize; ++i) {
    datarec& r = l.rec[i];
    if (trace >= 3)
      std::printf("    stream %d: n=%d outrfptr=%p ass=%d tape=%x\n", stream, i, static_cast<void*>(&r), r.assigned,
                  static_cast<unsigned>(sort_cntl->output[stream - 1].handler));
    if (r.assigned != 0 && r.assigned != stream) continue;
    if (r.start_block > r.end_block) {
      r.current = 0;
      continue;
    }
    *out = r;
    *n = i + 1;
    if (r.current == 1) std::printf("Output runfile has already been started by a previous sort run\n");
    r.current = 1;
    if (trace >= 1)
      std::printf("[outrunfileget[%d]:%8s:%8s:%10ld:%10ld]\n", stream, name(r.vol_name).c_str(), name(r.file_name).c_str(),
                  static_cast<long>(r.start_block), static_cast<long>(r.end_block));
    return 0;
  }
  std::printf("No more output data files to process\n");
  return -1;
}

int output_runrec_get(int stream, int n, datarec* out) {
  if (!output_stream_ok(stream) || n < 1) {
    set_reply("Invalid runinfo record");
    return -1;
  }
  OutputList& l = list_of(stream);
  if (n > l.header.nfiles || n > kOutputListSize) {
    set_reply("Runinfo record number too big");
    return -1;
  }
  *out = l.rec[n - 1];
  if (trace >= 1)
    std::printf("[outrunrecget[%d/%d]:%8s:%8s:%10ld:%10ld (%d:%d)]\n", stream, n, name(out->vol_name).c_str(),
                name(out->file_name).c_str(), static_cast<long>(out->start_block), static_cast<long>(out->end_block),
                out->assigned, out->current);
  return 0;
}

int output_runrec_set(int stream, int n, const char* volume, const char* file, int start, int end) {
  if (trace >= 1) std::printf(">>>Output_runrec_set stream %d (%d/%d)\n", stream, n, output_list_files(stream));
  if (!output_stream_ok(stream) || n < 1) {
    set_reply("Invalid runinfo record");
    return -1;
  }
  if (n > kOutputListSize) {
    set_reply("Runinfo record number too large");
    return -1;
  }
  const std::string_view vol(volume), fil(file);
  if (vol.size() >= sizeof datarec{}.vol_name || fil.size() > sizeof datarec{}.file_name) {
    set_reply("Invalid runinfo record length");
    return -1;
  }
  OutputList& l = list_of(stream);
  datarec& r = l.rec[n - 1];
  if (name(r.vol_name) != vol || name(r.file_name) != fil || r.start_block != start || r.end_block != end)
    ++output_changes;
  if (vol == "eof") {
    l.header.nfiles = n - 1;
    empty_output_record(r, 0, 0);
    return 0;
  }
  set_name(r.vol_name, vol);
  set_file(r.file_name, fil);
  r.start_block = start == 0 ? 1 : start;
  r.end_block = end == 0 ? zqrun::kEndAll : end;
  r.assigned = 0;
  r.current = 0;
  // Its file is opened with the rights of whoever named it.
  r.writer_uid = commanding_writer();
  if (l.header.nfiles < n) l.header.nfiles = n;
  if (trace >= 1)
    std::printf("[outinfoset[%d/%d]:%8s:%8s:%10ld:%10ld]\n", stream, n, volume, file, static_cast<long>(r.start_block),
                static_cast<long>(r.end_block));
  return 0;
}

namespace {

// A file name as a tape label takes it: upper case, letters and digits only,
// at most the last six, a leading digit of those replaced by "R".  `cut`
// tells whether the name was longer than six.
std::string tape_file_name(std::string_view file, bool* cut) {
  std::string s;
  for (char c : file) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) s += static_cast<char>(std::toupper(u));
  }
  *cut = s.size() > 6;
  if (*cut) {
    s = s.substr(s.size() - 6);
    if (std::isdigit(static_cast<unsigned char>(s[0]))) s[0] = 'R';
  }
  return s;
}

}  // namespace

int output_runrec_insert(int stream, int n, const char* volume, const char* file, int start, int end,
                         uint32_t writer) {
  if (!output_stream_ok(stream)) {
    set_reply("Invalid runinfo record");
    return -1;
  }
  OutputList& l = list_of(stream);
  const int nfiles = l.header.nfiles;
  if (n < 1 || n > nfiles + 1) {
    set_reply("Invalid runinfo record");
    return -1;
  }
  // The list holds 1024 records: a full list takes no more.
  if (nfiles >= kOutputListSize) {
    set_reply("Runinfo record number too large");
    return -1;
  }
  const int kind = sort_cntl->output[stream - 1].handler;
  const std::string_view vol(volume), fil(file);
  bool cut = false;
  const std::string tape_name = kind == TAPE_HANDLER ? tape_file_name(fil, &cut) : std::string();
  if ((kind == TAPE_HANDLER && vol.size() >= sizeof datarec{}.vol_name) ||
      (kind == DISC_HANDLER && fil.size() > sizeof datarec{}.file_name)) {
    set_reply("Invalid runinfo record length");
    return -1;
  }
  if (n <= nfiles) {
    for (int i = nfiles; i >= n; --i) {
      datarec& from = l.rec[i - 1];
      datarec& to = l.rec[i];
      if (trace >= 1) std::printf("moving record %d to %d <%s>\n", i, i + 1, name(from.file_name).c_str());
      std::memcpy(to.vol_name, from.vol_name, sizeof to.vol_name);
      std::memcpy(to.file_name, from.file_name, sizeof to.file_name);
      to.start_block = from.start_block;
      to.end_block = from.end_block;
      to.writer_uid = from.writer_uid;
      if (trace >= 1) std::printf("moved record %d to %d <%s>\n", i, i + 1, name(to.file_name).c_str());
    }
  } else if (n > 1) {
    const datarec& before = l.rec[n - 2];
    datarec& r = l.rec[n - 1];
    std::memcpy(r.vol_name, before.vol_name, sizeof r.vol_name);
    std::memcpy(r.file_name, before.file_name, sizeof r.file_name);
    r.start_block = before.start_block;
    r.end_block = before.end_block;
  } else {
    // The first record of an empty list has no record before it.
    empty_output_record(l.rec[0], 0, 0);
  }
  datarec& r = l.rec[n - 1];
  if (!vol.empty()) {
    if (kind == TAPE_HANDLER) set_name(r.vol_name, vol);
    else if (kind == DISC_HANDLER) set_name(r.vol_name, "DISC");
  }
  if (!fil.empty()) {
    if (kind == TAPE_HANDLER) {
      if (cut) {
        char line[512];
        std::snprintf(line, sizeof line, "Output: Truncating new filename from <%.200s> to <%s> ...\n", file,
                      tape_name.c_str());
        sort_message(line, 1);
      }
      set_file(r.file_name, tape_name);
    } else if (kind == DISC_HANDLER) {
      set_name(r.vol_name, "DISC");
      set_file(r.file_name, fil);
      if (trace >= 1) {
        char line[300];
        std::snprintf(line, sizeof line, "Output: New filename <%s>\n", file);
        sort_message(line, 1);
      }
    }
  }
  r.start_block = start == 0 ? 1 : start;
  r.end_block = end == 0 ? zqrun::kEndAll : end;
  r.assigned = 0;
  r.current = 0;
  r.writer_uid = writer;
  ++l.header.nfiles;
  if (trace >= 1) {
    std::printf("[outinfoinsert[%d]:%8s:%8s:%10ld:%10ld]\n", n, name(r.vol_name).c_str(), name(r.file_name).c_str(),
                static_cast<long>(r.start_block), static_cast<long>(r.end_block));
    for (int i = 0; i < l.header.nfiles; ++i)
      std::printf("[output_runrec_insert[%d]:%8s:%8s:%10ld:%10ld]\n", i + 1, name(l.rec[i].vol_name).c_str(),
                  name(l.rec[i].file_name).c_str(), static_cast<long>(l.rec[i].start_block),
                  static_cast<long>(l.rec[i].end_block));
  }
  return 0;
}

void put_output_runfile(int stream) {
  if (!output_stream_ok(stream)) return;
  output_stream_struct& o = sort_cntl->output[stream - 1];
  const int n = o.nth_record;
  if (trace >= 3) std::printf("Put_output_runfile stream %d record %d ...\n", stream, n);
  if (n < 1 || n > kOutputListSize) return;
  datarec& r = list_of(stream).rec[n - 1];
  r.start_block = o.data_record.start_block;
  r.end_block = o.data_record.end_block;
  r.assigned = 0;
  r.current = 0;
  o.nth_record = n + 1;
}

int output_runrec_removetape(int stream, int n) {
  if (!output_stream_ok(stream)) return -1;
  OutputList& l = list_of(stream);
  // Called on the end of an output file, where the reply is the handler
  // message's: a record past the list (the last one has ended) is only traced.
  if (n < 1 || n > l.header.nfiles) {
    if (trace >= 1) std::printf("Output_runrec_removetape stream %d: Invalid runinfo record %d\n", stream, n);
    return -1;
  }
  // The tape whose output file has just ended holds no further file of this
  // list: its later records go, the others close up in their order.
  const std::string tape = name(sort_cntl->output[stream - 1].data_record.vol_name);
  if (tape.empty() || non_tape(tape)) return 0;
  int kept = n - 1;
  for (int i = n - 1; i < l.header.nfiles; ++i) {
    if (name(l.rec[i].vol_name) == tape) {
      if (trace >= 1) std::printf("Output stream %d: dropping record %d <%s>\n", stream, i + 1, tape.c_str());
      continue;
    }
    if (kept != i) l.rec[kept] = l.rec[i];
    ++kept;
  }
  for (int i = kept; i < l.header.nfiles; ++i) empty_output_record(l.rec[i], 1, zqrun::kEndAll);
  l.header.nfiles = kept;
  return 0;
}

namespace {

// Appends the counter as `digits` digits unless the name ends in it already.
void append_counter(std::string& s, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", digits, file_incremental_record);
  const size_t t = std::strlen(text);
  if (s.size() < t || s.compare(s.size() - t, t, text) != 0) s += text;
}

// The input stream's file name, or, for a wildcard name, the name of the
// file it opened once it has one; false when it has none in time.
bool input_file_name(std::string* base) {
  const input_stream_struct& in = sort_cntl->input[0];
  *base = name(in.data_record.file_name);
  if (!is_wildcard(base->c_str())) return true;
  // The input process opens the file on its own; the wait gives up when the
  // sort leaves Going, is closed down, or after the command time-out.
  const int limit = zq_long_count(30000);
  const size_t from = deferred_message_count();
  bool ended = false;
  for (int i = 0; load(&in.stream_state) != 1 && !ended; ++i) {
    if (run_state > HS_GOING || closing_down_received || i >= limit) {
      std::printf("Output: no file opened by input stream 1 to name the output after\n");
      return false;
    }
    // Meanwhile the input may reach the end of the file it carries on in
    // and tell it, waiting for the reply (a go after a stop at the end of
    // a tape, its wildcard list then ended).  No file opens after such an
    // end: the output is named after the file the input read last.
    answer_waiting_message();
    ended = input_end_deferred_since(from);
    if (!ended) wait_msecs(10);
  }
  *base = name(in.data_record.actual_file_name);
  if (ended && (base->empty() || is_wildcard(base->c_str()))) {
    std::printf("Output: input stream 1 ended its file with no name to name the output after\n");
    return false;
  }
  return true;
}

int stored_name(datarec& r, const std::string& s, int stream) {
  if (set_file(r.file_name, s)) return 0;
  std::printf("Output stream %d: output file name too long <%.200s...>\n", stream, s.c_str());
  set_reply("Output stream %d: output file name too long", stream);
  return -1;
}

// allocate_output_runfile, telling whether a record was handed out.
int allocate_output(int s, bool* allocated) {
  *allocated = false;
  output_stream_struct& o = sort_cntl->output[s - 1];
  OutputList& l = list_of(s);
  const int n = o.nth_record;
  const int style = sort_cntl->output_style;
  const int state = load(&o.stream_state);
  const bool disc = o.handler == DISC_HANDLER, tape = o.handler == TAPE_HANDLER;
  if (trace >= 1) std::printf("Allocate_output_runfile %d for stream %d: style %d state %d\n", n, s, style, state);
  if (state == 0) {
    file_incremental_record = 0;
    if (trace >= 1) std::printf("Allocate_output_runfileX %d for stream %d: %d\n", n, s, file_incremental_record);
    if ((style & 1) != 0) {
      std::string base;
      if (!input_file_name(&base)) return -1;
      std::string file;
      if (disc) {
        int k = 0;
        if (output_runfile_get(s, &k, &o.data_record) < 0) return -1;
        const size_t slash = base.rfind('/');
        file = name(o.data_record.file_name) + (slash == std::string::npos ? base : base.substr(slash + 1));
        if (trace >= 1)
          std::printf("Allocate_output_runfile from %s and %s\n", name(o.data_record.file_name).c_str(), base.c_str());
        if ((style & 2) != 0) append_counter(file, 3);
      } else {
        file = base;
        if ((style & 2) != 0) append_counter(file, 2);
        if (stored_name(o.data_record, file, s) != 0) return -1;
      }
      if (file.size() > sizeof o.data_record.file_name) return stored_name(o.data_record, file, s);
      if (output_runrec_insert(s, n == 0 ? 1 : n, "", file.c_str(), 0, zqrun::kEndAll, o.data_record.writer_uid) != 0)
        return -1;
    } else if (l.header.nfiles > n) {
      if ((style & 2) != 0) {
        int k = 0;
        if (output_runfile_get(s, &k, &o.data_record) < 0) return -1;
        std::string file = name(o.data_record.file_name);
        append_counter(file, 3);
        if (stored_name(o.data_record, file, s) != 0) return -1;
        if (n > 0 && n <= kOutputListSize) {
          datarec& r = l.rec[n - 1];
          r = o.data_record;
          r.start_block = 0;
          r.end_block = zqrun::kEndAll;
        }
      }
    } else {
      std::printf("Output stream %d: No more runfiles to allocate!\n", s);
      return -1;
    }
  } else if ((style & 4) != 0 && (style & 2) == 0) {
    return -1;
  } else if ((style & 2) == 0) {
    // n is the number of the record after the one that has ended: the list's
    // next record is used when the list holds it.
    if (l.header.nfiles < n) {
      std::printf("Output stream %d: No more runfiles to allocate!\n", s);
      return -1;
    }
  } else if (tape) {
    ++file_incremental_record;
    std::string vol = name(o.data_record.vol_name);
    if (vol.empty()) vol = "TAPE";
    char text[16];
    std::snprintf(text, sizeof text, "%02d", file_incremental_record);
    vol += text;
    if (vol.size() >= sizeof o.data_record.vol_name) {
      std::printf("Output stream %d: volume name too long <%s>\n", s, vol.c_str());
      set_reply("Output stream %d: volume name too long", s);
      return -1;
    }
    if (output_runrec_insert(s, n, vol.c_str(), vol.c_str(), 0, zqrun::kEndAll, o.data_record.writer_uid) != 0)
      return -1;
  } else if (disc) {
    if (state == 28) return -1;
    ++file_incremental_record;
    std::string file = name(o.data_record.file_name);
    char text[16];
    std::snprintf(text, sizeof text, "%03d", file_incremental_record);
    file = (file.size() <= 2 ? file : file.substr(0, file.size() - 3)) + text;
    if (trace >= 1)
      std::printf("Allocate_output_runfile from %s and %s\n", name(o.data_record.file_name).c_str(), file.c_str());
    if (file.size() > sizeof o.data_record.file_name) return stored_name(o.data_record, file, s);
    if (output_runrec_insert(s, n, name(o.data_record.vol_name).c_str(), file.c_str(), 0, zqrun::kEndAll,
                             o.data_record.writer_uid) != 0)
      return -1;
  }
  int k = 0;
  if (output_runfile_get(s, &k, &o.data_record) < 0) return -1;
  *allocated = true;
  o.nth_record = k;
  store(&sort_cntl->output_command_stream, s);
  const int answer = send_oh(HC_NEWRECORD);
  if (answer == -1) set_reply("Output stream %d: Runfile error!", s);
  if (trace >= 2)
    std::printf("Allocate_output_runfileB%d for stream %d: %s %s %d %d\n", k, s, o.data_record.vol_name,
                name(o.data_record.file_name).c_str(), o.data_record.start_block, o.data_record.end_block);
  return answer;
}

}  // namespace

int allocate_output_runfile(int stream) {
  if (!output_stream_ok(stream)) return -1;
  bool allocated = false;
  const int answer = allocate_output(stream, &allocated);
  return allocated ? answer : -1;
}

int allocate_output_runfiles() {
  if (trace >= 3) std::printf("Allocate_output_runfiles ...\n");
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    output_stream_struct& o = sort_cntl->output[s - 1];
    o.nth_record = 0;
    if (o.enabled == 0) continue;
    bool allocated = false;
    allocate_output(s, &allocated);
    if (!allocated) {
      set_reply("Output stream %d: No more runfiles to allocate!", s);
      return -1;
    }
    std::printf("Output stream %d: New runfile allocated %s\n", s, name(o.data_record.file_name).c_str());
  }
  return 0;
}

}  // namespace zqsched
