// The scheduler's run-file database: the input run file "rundata" (mapped,
// big-endian, updated in place through the run-file library) and the output
// lists of the four output streams.  The scheduler and the command language
// reach it only through these operations; they run on the command thread.
// Failures leave their text in the reply.
#pragma once

#include <cstdint>

#include "sort_runfile.h"

namespace zqsched {

inline constexpr int kOutputListSize = 1024;  // records of one output list
inline constexpr int kInputRecordsMost = 1024;  // highest input record number set by command

// ---- input run file ------------------------------------------------------------

bool input_runfile_loaded();
int load_input_runfiles();
int unload_input_runfiles(int final);
void reset_input_runfiles();
// The input restart: current-file number 0 and every record reset.
void restart_input_runfiles();
// The next run record for input stream `stream` (fields as the selection
// hands them out into `out`): 0 new record, 1 re-assigned, -1 none.
int input_runfile_get(int stream, datarec* out);
// Gives the records after record `n` (0-based) on the same tape to `stream`.
void assign_same_tape(int stream, int n);
int input_runrec_get(int n, datarec* out);
int input_runrec_set(int stream, int n, const char* volume, const char* file, int start, int end);
int input_runfile_set(int stream, const char* volume, const char* file, int start, int end, const char* last_file,
                      int current_block);
int put_input_runfile(int stream);
// The same while the stream goes on with the record (a stop): the record is
// left marked as the one being read.
int put_input_progress(int stream);
int allocate_input_runfile(int stream);
int allocate_input_runfiles();
// The 0-based number of the last record handed out (-1 after a load or a
// reset), and the count of records changed by command.
int previous_input_record();
int input_records_changed();

// ---- output lists ------------------------------------------------------------------

int output_list_files(int stream);
// The list a sort starts with when a stream's list is empty: record 1 volume
// and file "NULL", blocks 1 to 0x7fffffff, a count of 4.
void output_list_default(int stream);
void reset_output_runfiles(int stream);
int load_output_runfiles(int stream);
int unload_output_runfiles(int stream);
// The next output record of `stream` into `out`, its 1-based number into `n`.
int output_runfile_get(int stream, int* n, datarec* out);
int output_runrec_get(int stream, int n, datarec* out);
int output_runrec_set(int stream, int n, const char* volume, const char* file, int start, int end);
// A record made by the sort from another (`writer`: the user whose rights
// the record it was made from was written with).
int output_runrec_insert(int stream, int n, const char* volume, const char* file, int start, int end,
                         uint32_t writer = 0);
void put_output_runfile(int stream);
int output_runrec_removetape(int stream, int n);
int allocate_output_runfile(int stream);
int allocate_output_runfiles();
int output_records_changed();
// Empties every output list and the file counter (a new scheduler's state).
void clear_output_lists();

}  // namespace zqsched
