// The scheduler's run-file database: the input run file "rundata" (mapped,
// big-endian, updated in place) and the output lists of the four output
// streams.  The scheduler and the command language reach it only through
// these operations.  Failures leave their text in the reply.
#pragma once

#include "sort_runfile.h"

namespace zqsched {

// ---- input run file ------------------------------------------------------------

bool input_runfile_loaded();
int load_input_runfiles();
int unload_input_runfiles(int final);
// The input restart: current-file number 0 and every record reset.
void restart_input_runfiles();
int input_runrec_get(int n, datarec* out);
int input_runrec_set(int stream, int n, const char* volume, const char* file, int start, int end);
int put_input_runfile(int stream);
int allocate_input_runfile(int stream);
int allocate_input_runfiles();

// ---- output lists ------------------------------------------------------------------

int output_list_files(int stream);
// The list a sort starts with when a stream's list is empty: record 1 volume
// and file "NULL", blocks 1 to 0x7fffffff, a count of 4.
void output_list_default(int stream);
int load_output_runfiles(int stream);
int unload_output_runfiles(int stream);
int output_runrec_get(int stream, int n, datarec* out);
int output_runrec_set(int stream, int n, const char* volume, const char* file, int start, int end);
void put_output_runfile(int stream);
int output_runrec_removetape(int stream, int n);
int allocate_output_runfile(int stream);
int allocate_output_runfiles();

}  // namespace zqsched
