// The command classes of the control service: config, option, io, ebio and
// statistics.  Every index and string that arrives from a client is checked
// against the table or field it addresses; an out-of-range request answers
// "-1" and changes nothing.
#include "ebcontrol.h"

#include <semaphore.h>

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ebcommon.h"

namespace eb {

// Requests of the form class, command, value are turned into reads and writes of the shared
// control block. control_command picks the class and hands the rest to that class's decoder, which
// looks the command up in a name table and switches on its position. The value "?" asks for the
// present setting, and other text is a new one. A decoder leaves its answer in retstring and
// returns null, or returns a fault text, and then retstring still holds what an earlier request
// left there. The next answer overwrites retstring, so it has to be used before another command is
// carried out.
char retstring[RETSTRING_SIZE];
// Cursor into the run lists, shared by the input list and the output lists. "io index" places it,
// storing a record moves it to that record, and reading a record advances it by one.
int runindex = 0;
// Zero here means that no pool size has been recorded, and size_allowed then falls back to 65536.
// The same holds for the output size below.
int pool_rawdatabuffersize = 0;
int pool_outputbuffersize = 0;

namespace {

// In these tables the position of a name is its meaning: the decoders switch on the index that
// decode_string returns. Inserting or reordering a name means renumbering the matching cases, and
// the closing "" has to stay last because the search stops there.
const char* const classes[] = {"config", "option", "io", "ebio", "statistics", ""};
const char* const configs[] = {"state",    "trace",     "debug",   "experiment", "libdir",   "bindir",
                               "basedir",  "setupdir",  "configdir", "specdir",  "resource", ""};
// The positions also serve as the option numbers in option_word and size_allowed, for example 3
// for inputbuffersize and 4 for outputblocksize. Entries 9 and 12 are single bits of one word and
// are handled apart from the rest.
const char* const options[] = {"clusterinput",        "eventsearch",       "output",
                               "inputbuffersize",     "outputblocksize",   "outputfilesize",
                               "inputrejectmode",     "zerospectraongo",   "stoponflag",
                               "prefilter",           "prefilterdelay",    "prefilterwidth",
                               "prefilter1",          "prefilter1mode",    "prefilter1width",
                               "prefilter1pileupmode", "prefilter1foldmode", "prefilter1foldwidth",
                               "prefilter2foldmode",  "prefilter2foldwidth", "triggerlabel",
                               "triggeroffset",       "scopemode",         ""};
const char* const ios[] = {"index",           "rawbufferinfo",     "filt1bufferinfo",  "filt2bufferinfo",
                           "filtbufferinfo",  "clusterbufferinfo", "outputbufferinfo", "clustertimeranges",
                           ""};
const char* const iostream[] = {"enable", "handler", "stream", "device", "volume", "file", "data", ""};
const char* const statistics_types[] = {"event", "clnames", "esnames", "eventall", ""};
// The index found here goes to state_set unchanged as the command word, so GO is sent as 2 and
// EXIT as 5. The order is therefore part of the interface to the run-state code.
const char* const validStateInputStrings[] = {"NOACTION", "INITIALISE", "GO", "STOP", "FLUSH", "EXIT", ""};

const char* const UNKNOWN = "Unknown register class";

void reply(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into retstring and cuts whatever does not fit, always leaving a terminating zero. The
// arguments must not point into retstring itself, since source and destination would overlap.
void reply(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(retstring, sizeof retstring, format, ap);
  va_end(ap);
}
// An empty answer is how many of the setters report success, while others answer "0".
// decode_config relies on it to tell an accepted base directory from a refused one.
void no_reply() { retstring[0] = '\0'; }
void refuse() { reply("-1"); }

// Only the exact text "?" is a read, so a string field cannot be set to a lone question mark
// through these commands.
bool reading(const char* value) { return std::strcmp(value, "?") == 0; }

// A decimal number as the service reads it: text that is no number is 0;
// values beyond an int are held at its bounds.
int number(const char* value) {
  // strtol stops at the first character that does not belong to the number, so "12abc" gives 12.
  // It also holds values beyond a long at the long's own bounds, which the next line then narrows
  // to those of an int.
  long v = std::strtol(value, nullptr, 10);
  return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

// A string field of the block: copied only when it fits with its end.
bool set_field(char* field, size_t size, const char* value) {
  // The length must be strictly below the field size because n + 1 bytes are copied, the last
  // being the terminating zero. An 8-byte field takes 7 characters; with 8 the function returns
  // false and leaves the field as it was.
  size_t n = std::strlen(value);
  if (n >= size) return false;
  std::memcpy(field, value, n + 1);
  return true;
}
void reply_field(const char* field, size_t size) {
  // The length is bounded by strnlen and passed as the precision, so a field that fills its whole
  // array without a terminating zero is still not read past its end.
  reply("%.*s", static_cast<int>(strnlen(field, size)), field);
}

bool trace_decoders() { return trace_on(3); }

// ---- config --------------------------------------------------------------

const char* decode_config(const char* command, const char* value) {
  if (trace_decoders()) std::printf("\ndecode_config received command %s data %s\n", command, value);
  const int n = decode_string(configs, command);
  const bool get = reading(value);
  const char* fault = nullptr;
  // Shared by the plain text settings: a read answers the field, a write that fits answers the
  // empty string, and one that is too long answers "-1" with the field untouched.
  auto string_command = [&](char* field, size_t size) {
    if (get) {
      reply_field(field, size);
    } else if (set_field(field, size, value)) {
      no_reply();
    } else {
      refuse();
    }
  };
  switch (n) {
    case 0:  // state
      if (get) {
        reply("%s", state_name(state_read(ebsh->systemState)));
      } else {
        // An unknown word gives -1 and is stopped before state_set is called. A known word may
        // still be turned down by a nonzero result from state_set, and both cases return the same
        // fault text instead of an answer in retstring.
        int command_word = decode_string(validStateInputStrings, value);
        if (command_word >= 0 && state_set(command_word) == 0)
          reply("0");
        else
          fault = "Invalid State Change";
      }
      break;
    case 1:  // trace
      if (get) {
        reply("%d", ebsh->trace);
      } else {
        // The word is also read by other threads, so it is stored atomically. Relaxed order is
        // enough for a lone value that announces no other data.
        __atomic_store_n(&ebsh->trace, number(value), __ATOMIC_RELAXED);
        reply("0");
      }
      break;
    case 2:  // debug
      if (get) {
        reply("%d", ebsh->debug);
      } else {
        __atomic_store_n(&ebsh->debug, number(value), __ATOMIC_RELAXED);
        reply("0");
      }
      break;
    case 3: string_command(ebsh->experiment, sizeof ebsh->experiment); break;
    case 4: string_command(ebsh->libdir, sizeof ebsh->libdir); break;
    case 5: string_command(ebsh->bindir, sizeof ebsh->bindir); break;
    case 6:
      string_command(ebsh->basedir, sizeof ebsh->basedir);
      // string_command has just run, so an empty retstring means the new directory was stored;
      // after a refusal it holds "-1" and nothing is logged.
      if (!get && retstring[0] == '\0') std::printf("Basedir command setting %s\n", value);
      break;
    case 7:  // setupdir, and the set-up files in it (paths of 128 characters)
      if (get) {
        // The length test covers the longest path to be built, not just the directory. The suffix
        // has 18 characters, so a directory of 109 makes 127 and fits with its zero, while 110 is
        // refused. The test comes before the three fields are written, so a refusal leaves
        // directory and file names in step.
        reply_field(ebsh->setupdir, sizeof ebsh->setupdir);
      } else if (std::strlen(value) + std::strlen("/currentsetup.cdef") >= 128) {
        refuse();
      } else {
        set_field(ebsh->setupdir, sizeof ebsh->setupdir, value);
        std::snprintf(ebsh->cluster_setup_filename, sizeof ebsh->cluster_setup_filename, "%s/currentsetup.cdef",
                      value);
        std::snprintf(ebsh->eventsearch_setup_filename, sizeof ebsh->eventsearch_setup_filename,
                      "%s/currentsetup.ndef", value);
        no_reply();
      }
      break;
    case 8: string_command(ebsh->configdir, sizeof ebsh->configdir); break;
    case 9: string_command(ebsh->specdir, sizeof ebsh->specdir); break;
    case 10: string_command(ebsh->resource_name, sizeof ebsh->resource_name); break;
    default: reply("%s", UNKNOWN); break;
  }
  if (trace_decoders())
    std::printf("\ndecode_config: command %d value %s ret %s ...\n", n, value, fault ? fault : retstring);
  return fault;
}

// ---- option --------------------------------------------------------------

int* option_word(int n) {
  // Maps an option's table position to its word in the block. Positions 9 and 12 are missing
  // because decode_option treats them as bits before it comes here, and null makes the caller
  // answer "Unknown register class".
  switch (n) {
    case 0: return &ebsh->transmit_state_cluster;
    case 1: return &ebsh->transmit_state_event;
    case 2: return &ebsh->transmit_state_output;
    case 3: return &ebsh->maxrawdatabuffersize;
    case 4: return &ebsh->outputblocksize;
    case 5: return &ebsh->outputfilesize;
    case 6: return &ebsh->input_reject_mode;
    case 7: return &ebsh->zero_on_go;
    case 8: return &ebsh->stop_on_flag;
    case 10: return &ebsh->fast_slow_delay;
    case 11: return &ebsh->fast_slow_width;
    case 13: return &ebsh->bgo_filter_mode;
    case 14: return &ebsh->bgo_filter_width;
    case 15: return &ebsh->bgo_filter_pileup_mode;
    case 16: return &ebsh->bgo_filter_fold1mode;
    case 17: return &ebsh->bgo_filter_fold1width;
    case 18: return &ebsh->bgo_filter_fold2mode;
    case 19: return &ebsh->bgo_filter_fold2width;
    case 20: return &ebsh->trigger_label;
    case 21: return &ebsh->trigger_offset;
    case 22: return &ebsh->scope_mode;
    default: return nullptr;
  }
}

// The sizes the producers use may not pass the buffers the pools were made
// with: a larger one would write into the next buffer.
bool size_allowed(int n, int v) {
  // With no pool size recorded, 65536 is accepted and 65537 refused; with a pool made for 32768,
  // that becomes the limit. An output block must also be larger than 32, while an input size of 0
  // is allowed. Other options pass unchecked.
  if (n == 3) return v >= 0 && v <= (pool_rawdatabuffersize > 0 ? pool_rawdatabuffersize : 65536);
  if (n == 4) return v > 32 && v <= (pool_outputbuffersize > 0 ? pool_outputbuffersize : 65536);
  return true;
}

const char* decode_option(const char* command, const char* value) {
  if (trace_decoders()) std::printf("\ndecode_option received command %s data %s\n", command, value);
  const int n = decode_string(options, command);
  const bool get = reading(value);
  // Both switches share prefilter_enable, so a write changes just its own bit. With the word at 3,
  // setting prefilter to 0 leaves 1, and prefilter1 still reads as on. Any nonzero number counts
  // as on.
  if (n == 9 || n == 12) {  // prefilter (bit 1), prefilter1 (bit 0)
    const int bit = n == 9 ? 0x2 : 0x1;
    if (get) {
      reply("%d", (ebsh->prefilter_enable & bit) != 0 ? 1 : 0);
    } else {
      if (number(value) != 0)
        ebsh->prefilter_enable |= bit;
      else
        ebsh->prefilter_enable &= ~bit;
      reply("0");
    }
  } else if (int* word = option_word(n)) {
    // The run-control thread and the stages read these words while the
    // service writes them.
    if (get) {
      // The relaxed load and store keep a word from being seen half written by a concurrent
      // reader. They set no order between different options, so a reader may see two changes in
      // either order.
      reply("%d", __atomic_load_n(word, __ATOMIC_RELAXED));
    } else if (size_allowed(n, number(value))) {
      __atomic_store_n(word, number(value), __ATOMIC_RELAXED);
      reply("0");
    } else {
      refuse();
    }
  } else {
    reply("%s", UNKNOWN);
  }
  if (trace_decoders()) std::printf("\ndecode_option: command %d value %s ret %s ...\n", n, value, retstring);
  return nullptr;
}

// ---- io ------------------------------------------------------------------

void ring_info(const data_transfer& free, sem_t* freesem, int freeslots, const data_transfer& ready,
               sem_t* readysem, int readyslots, int max) {
  // The free ring is reported before the ready ring, each with start, end, the maximum, the queued
  // count and the semaphore's value. The slot counts go only into queued(), while max is merely
  // printed, so a wrong slot count would show up in the nq figures.
  reply("%d %d %d nq=%d %d : %d %d %d nq=%d sval %d", free.start, free.end, max, queued(free, freeslots),
        sem_value(freesem), ready.start, ready.end, max, queued(ready, readyslots), sem_value(readysem));
}

const char* decode_io(const char* command, const char* value) {
  if (trace_decoders()) std::printf("\ndecode_io received command %s data %s\n", command, value);
  const int n = decode_string(ios, command);
  EBshared* b = ebsh;
  // The three prefilter stages have rings with one slot more than the configured number of
  // buffers, just as the raw data calls below pass 1025 slots for 1024 buffers.
  const int pf = b->maxprefilterbuffers + 1;
  switch (n) {
    case 0:  // index
      if (reading(value)) {
        reply("%d", runindex);
      } else {
        int v = number(value);
        // An index beyond the table is answered with "-1" but also puts the cursor on the last
        // possible record. A negative one is refused and leaves the cursor where it was.
        if (v >= EB_MAX_RUNINFO) {
          runindex = EB_MAX_RUNINFO - 1;
          refuse();
        } else if (v < 0) {
          refuse();
        } else {
          runindex = v;
          no_reply();
        }
      }
      break;
    case 1:
      ring_info(b->rawdatafree, &b->rawdatabufferfree_sem_key, 1025, b->rawdataready,
                &b->rawdatabufferready_sem_key, 1025, 1024);
      break;
    case 2:
      ring_info(b->prefilter1free, &b->prefilter1bufferfree_sem_key, pf, b->prefilter1ready,
                &b->prefilter1bufferready_sem_key, pf, b->maxprefilterbuffers);
      break;
    case 3:
      ring_info(b->prefilter2free, &b->prefilter2bufferfree_sem_key, pf, b->prefilter2ready,
                &b->prefilter2bufferready_sem_key, pf, b->maxprefilterbuffers);
      break;
    case 4:
      ring_info(b->prefilterfree, &b->prefilterbufferfree_sem_key, pf, b->prefilterready,
                &b->prefilterbufferready_sem_key, pf, b->maxprefilterbuffers);
      break;
    case 5:
      ring_info(b->clusterfree, &b->clusterbufferfree_sem_key, 32769, b->clusterready,
                &b->clusterbufferready_sem_key, 32769, b->maxclusterbuffers);
      break;
    case 6:
      // Only the first output queue's free and ready rings are shown; the other queues do not
      // appear in this answer.
      ring_info(b->outputfree[0], &b->outputbufferfree_sem_key[0], 257, b->outputready[0],
                &b->outputbufferready_sem_key, b->maxoutputbuffers + 1, b->maxoutputbuffers);
      break;
    case 7: {  // clustertimeranges
      // The cluster count comes from the shared block and is held within the array before it is
      // used as a loop bound. The slot numbers are checked in the same spirit by ts, which gives 0
      // for a slot outside 0 to 32768.
      const int nc = std::min(std::max(b->nclusters, 0), EB_MAX_CLUSTERS);
      auto ts = [&](int c, int slot) -> unsigned long long {
        return slot >= 0 && slot < 32769 ? b->ClusterQ[c].slot_endTS[slot] : 0;
      };
      for (int c = 0; c < nc; ++c) {
        int start = b->ClusterQ_slot_start[c], current = b->ClusterQ_slot_current[c], end = b->ClusterQ_slot_end[c];
        std::printf("Cluster%d: start %d %llx current %d end %d %llx\n", c, start, ts(c, start), current, end,
                    ts(c, end));
      }
      // The ranges go to standard output only, and the client gets a bare "0".
      reply("0");
      break;
    }
    default: reply("%s", UNKNOWN); break;
  }
  if (trace_decoders()) std::printf("\ndecode_io: command %d value %s ret %s ...\n", n, value, retstring);
  return nullptr;
}

// ---- ebio ----------------------------------------------------------------

struct RunList {
  // Points at one list's records, its count and its completion flag inside the control block, so
  // that the same two functions serve the input list and each output stream's list. It owns
  // nothing.
  RunInfo* records;
  int* count;
  int* complete;
};

void run_list_set(const RunList& list, const char* value) {
  // The stored count is clamped before use, so a bad value in the block cannot lead to an access
  // outside the records.
  int n = std::min(std::max(*list.count, 0), EB_MAX_RUNINFO);
  // "index volume file first last"; fields beyond the record's sizes are
  // refused rather than cut.
  char vol[256] = "", file[256] = "";
  int index = 0, first = 0, last = 0;
  // A value of at most 255 characters cannot hold a word longer than the 255 that sscanf takes, so
  // neither name is cut silently. Fields absent from the text keep the defaults set above.
  if (std::strlen(value) >= 256) return refuse();
  std::sscanf(value, "%d %255s %255s %d %d", &index, vol, file, &first, &last);
  // A record may replace an existing one or follow directly after the last, which keeps the list
  // without gaps. With three records, indexes 0 to 3 are accepted and 4 is refused.
  if (index > n) return refuse();
  // A negative index empties the list by resetting its count; the records themselves are not
  // cleared.
  if (index < 0) {
    *list.count = 0;
    return no_reply();
  }
  // A volume name beginning with "END" closes the list: the index becomes the count, so "3 END"
  // leaves records 0 to 2 and marks the list complete. This comes before the table limit test
  // below, so a completely full list can still be closed with an index equal to its size.
  if (std::strncmp(vol, "END", 3) == 0) {
    *list.count = index;
    *list.complete = 1;
    return no_reply();
  }
  if (index >= EB_MAX_RUNINFO || std::strlen(vol) >= sizeof(RunInfo::vol_name) ||
      std::strlen(file) >= sizeof(RunInfo::file_name))
    return refuse();
  RunInfo& rec = list.records[index];
  // Each name field is cleared first, so no tail of a longer earlier name remains, and the length
  // test above guarantees room for the terminating zero.
  std::memset(rec.vol_name, 0, sizeof rec.vol_name);
  std::memcpy(rec.vol_name, vol, std::strlen(vol));
  std::memset(rec.file_name, 0, sizeof rec.file_name);
  std::memcpy(rec.file_name, file, std::strlen(file));
  rec.start_block = first;
  // A last block of 0, or none given, means no upper limit and is stored as the largest int.
  rec.end_block = last == 0 ? 2147483647 : last;
  rec.assigned = 0;
  rec.current_block = 0;
  runindex = index;
  // The count grows only when a record was appended, and only after its fields have been filled
  // in. Replacing an earlier record leaves the count alone.
  if (index == n) *list.count = n + 1;
  no_reply();
}

void run_list_get(const RunList& list) {
  const int n = std::min(std::max(*list.count, 0), EB_MAX_RUNINFO);
  // Past the last record the answer is "-1", which tells a client stepping through the list that
  // it has reached the end.
  if (runindex < 0 || runindex >= n) return refuse();
  const RunInfo& r = list.records[runindex];
  reply("%d %.*s %.*s %d %d", runindex, static_cast<int>(strnlen(r.vol_name, sizeof r.vol_name)), r.vol_name,
        static_cast<int>(strnlen(r.file_name, sizeof r.file_name)), r.file_name, r.start_block, r.end_block);
  // Repeated reads walk the list without the client sending an index each time. The cursor is
  // common to all lists, so it has to be placed again before another stream's list is read from
  // the start.
  ++runindex;
}

void update_output_modes() {
  // The flags are rebuilt from all the queues because several may carry the same mode. If queues 0
  // and 2 both use mode 1 and queue 0 is switched to 0, mode 1 stays enabled through queue 2. Mode
  // 0 is never flagged.
  for (int m = 0; m < MAX_OUTPUT_MODES; ++m) ebsh->OutModeEnable[m] = 0;
  for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s) {
    int m = ebsh->OutChannel[s].enabled;
    if (m > 0 && m < MAX_OUTPUT_MODES) ebsh->OutModeEnable[m] = 1;
  }
}

const char* decode_iostream(const char* command, const char* value) {
  if (trace_decoders()) std::printf("\ndecode_iostream received command %s data %s\n", command, value);
  bool output = false;
  std::string keyword;
  // Input commands are the prefix and a keyword, such as "inputdevice". Output commands carry the
  // stream as a last digit: "outputfile2" becomes keyword "file" and stream 2. Any other prefix
  // returns a fault text.
  if (std::strncmp(command, "input", 5) == 0) {
    keyword = command + 5;
  } else if (std::strncmp(command, "output", 6) == 0) {
    output = true;
    keyword = command + 6;
  } else {
    return "Invalid IO option";
  }
  int stream = 0;
  if (output) {
    // The last character is removed whether or not it is a valid digit. So "outputfile7" still
    // finds "file" and answers "-1" for the stream, while "outputfile" is cut to "fil" and is
    // reported as unknown.
    char digit = keyword.empty() ? '\0' : keyword.back();
    if (!keyword.empty()) keyword.pop_back();
    stream = digit >= '0' && digit <= '3' ? digit - '0' : -1;
  }
  const int n = decode_string(iostream, keyword.c_str());
  if (trace_on(3))
    std::printf("decode_iostream: command %s %d output %d stream %d\n", command, n, output ? 1 : 0, stream);
  if (n < 0) {
    reply("%s", UNKNOWN);
    return nullptr;
  }
  if (stream < 0) {
    refuse();
    return nullptr;
  }
  // The stream has been checked by now, so the index is within 0 to 3. There is a single input
  // channel, and its stream stays 0.
  IOchannel& ch = output ? ebsh->OutChannel[stream] : ebsh->InChannel;
  const bool get = reading(value);
  auto int_command = [&](int& word) {
    if (get) {
      reply("%d", word);
    } else {
      word = number(value);
      no_reply();
    }
  };
  auto string_command = [&](char* field, size_t size) {
    if (get)
      reply_field(field, size);
    else if (set_field(field, size, value))
      no_reply();
    else
      refuse();
  };
  switch (n) {
    case 0:  // enable: for an output channel the output mode it carries
      if (get) {
        // Only output values are held to the range of modes, since update_output_modes uses them
        // as an index. The flags are recomputed straight after the change, so they match what the
        // channels now carry.
        reply("%d", ch.enabled);
      } else if (output && (number(value) < 0 || number(value) >= MAX_OUTPUT_MODES)) {
        refuse();
      } else {
        ch.enabled = number(value);
        if (output) update_output_modes();
        no_reply();
      }
      break;
    case 1: int_command(ch.handler); break;
    case 2: int_command(ch.stream); break;
    case 3: string_command(ch.device, sizeof ch.device); break;
    case 4: string_command(ch.volname, sizeof ch.volname); break;
    case 5: string_command(ch.filename, sizeof ch.filename); break;
    case 6: {
      RunList list = output ? RunList{ebsh->OutRunInfo[stream], &ebsh->NOutRunInfoRecords[stream],
                                      &ebsh->NewOutRunInfoRecords[stream]}
                            : RunList{ebsh->InRunInfo, &ebsh->NInRunInfoRecords, &ebsh->NewInRunInfoRecords};
      if (get)
        run_list_get(list);
      else
        run_list_set(list, value);
      break;
    }
  }
  if (trace_decoders()) std::printf("\ndecode_iostream: command %d value %s ret %s ...\n", n, value, retstring);
  return nullptr;
}

// ---- statistics ----------------------------------------------------------

const char* decode_statistics(const char* command, const char* value) {
  if (trace_decoders()) std::printf("\ndecode_statistics received command %s data %s\n", command, value);
  // "type word": the number N is the second word after its first five
  // characters.
  std::string type = command;
  int index = 0;
  bool has_index = false;
  size_t space = type.find(' ');
  if (space != std::string::npos) {
    // The number follows five characters of any kind: in "event abcde12" the word is "abcde12" and
    // the index 12. A word of five characters or fewer gives no index, and commands that need one
    // then answer "-1". The word is copied out before the type is shortened, as the resize
    // discards it.
    size_t w = type.find_first_not_of(' ', space);
    std::string word = w == std::string::npos ? "" : type.substr(w);
    type.resize(space);
    if (word.size() > 5) {
      index = number(word.c_str() + 5);
      has_index = true;
    }
  }
  if (trace_decoders())
    std::printf("\ndecode_statistics received command %s data %s index %d\n", command, value, index);
  const int n = decode_string(statistics_types, type.c_str());
  const bool get = reading(value);
  Stat* words = statistics_words(&ebsh->stats);
  // Clients count from 1, so index 12 addresses words[11], and 0 is refused together with a
  // missing number.
  auto in_range = [&](int hi) { return has_index && index >= 1 && index <= hi; };
  switch (n) {
    case 0:  // event
      if (!in_range(N_STATISTICS_WORDS)) {
        refuse();
      } else if (get) {
        reply("%lld", static_cast<long long>(words[index - 1]));
      } else {
        // number() has already held the value within an int, so a counter cannot be set above
        // 2147483647 here, although a read prints its full width.
        words[index - 1] = static_cast<Stat>(static_cast<int64_t>(static_cast<int32_t>(number(value))));
        no_reply();
      }
      break;
    case 1:  // clnames
      // The names are read-only here: a write with a valid index is accepted with an empty answer
      // and changes nothing. The node names below behave the same way.
      if (!in_range(EB_MAX_CLUSTERS))
        refuse();
      else if (get)
        reply_field(ebsh->clusterdesc[index - 1].cluster_name, EB_NAME_LENGTH);
      else
        no_reply();
      break;
    case 2:  // esnames
      if (!in_range(EB_MAX_NODES))
        refuse();
      else if (get)
        reply_field(ebsh->eventsearchdesc[index - 1].node_name, EB_NAME_LENGTH);
      else
        no_reply();
      break;
    case 3:  // eventall
      if (get) {
        size_t used = 0;
        retstring[0] = '\0';
        // snprintf returns the length the text would have needed, so used can pass the buffer size
        // once the text is cut. The loop condition tests this before the next write, which keeps
        // the remaining size from wrapping round.
        for (int k = 0; k < N_STATISTICS_WORDS && used < sizeof retstring; ++k)
          used += std::snprintf(retstring + used, sizeof retstring - used, "%lld ", static_cast<long long>(words[k]));
      } else {
        // Any value other than "?" clears all the counters; the value itself is not looked at.
        for (int k = 0; k < N_STATISTICS_WORDS; ++k) words[k] = 0;
        reply("0");
      }
      break;
    // An unknown statistics type gets an empty answer, unlike the other classes, which answer
    // "Unknown register class".
    default: no_reply(); break;
  }
  if (trace_decoders()) std::printf("\ndecode_statistics: command %d value %s ret %s ...\n", n, value, retstring);
  return nullptr;
}

}  // namespace

// Returns the position of an exact, case-sensitive match, or -1. An empty or null word is rejected
// at once, and the table must end with "" because no length is passed.
int decode_string(const char* const* table, const char* word) {
  if (word == nullptr || word[0] == '\0') return -1;
  for (int i = 0; table[i][0] != '\0'; ++i) {
    if (std::strcmp(table[i], word) == 0) {
      if (trace_on(4)) std::printf("decode_string: %s %d\n", word, i);
      return i;
    }
  }
  return -1;
}

const char* control_command(const char* classname, const char* commandname, const char* value) {
  // Null arguments become empty strings, which the decoders can compare and print. An empty class
  // or command then matches no table entry, and an empty value counts as a write, not a read.
  classname = classname != nullptr ? classname : "";
  commandname = commandname != nullptr ? commandname : "";
  value = value != nullptr ? value : "";
  if (trace_on(2))
    std::printf("\nns__command received class %s command %s data %s\n", classname, commandname, value);
  // Read first, so that this request sees what the run-control thread did
  // before it last published a state.
  (void)state_read(ebsh->systemState);
  const int n = decode_string(classes, classname);
  const char* fault = nullptr;
  switch (n) {
    case 0: fault = decode_config(commandname, value); break;
    case 1: fault = decode_option(commandname, value); break;
    case 2: fault = decode_io(commandname, value); break;
    case 3: fault = decode_iostream(commandname, value); break;
    case 4: fault = decode_statistics(commandname, value); break;
    default: reply("%s", UNKNOWN); break;
  }
  if (trace_on(2))
    std::printf("\nns__command: class %d command %s value %s ret %s ...\n", n, commandname, value,
                fault != nullptr ? fault : retstring);
  // Null means that the answer is in retstring; otherwise the caller gets the fault text and must
  // not take retstring as the answer to this request.
  return fault;
}

}  // namespace eb
