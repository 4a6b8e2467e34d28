// The sort's disc reader: one reader for the data files of every disc
// format, so that a disc plug-in reads plain, gzip, bzip2 and ".cz" files,
// and wildcard lists of files, without knowing which it has.  A plug-in's
// input_handler_open calls discfileopen, keeps the handle in discfd, reads
// blocks with discfileread and closes with discfileclose.  The kind of a
// file is decided from its first bytes at the open.  One file is open at a
// time per process; all calls run on the stream's input thread.
//
// The globals below are host globals of ZQsortInput (exported to its
// plug-ins).  The reader takes from the host the control table (sort_cntl:
// the stream records and input_trace), input_blocks_read and the sort log.
// Usable from C and C++.
#ifndef PLOSK_DISCFILE_H
#define PLOSK_DISCFILE_H

#include <dirent.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DISCFNAME_SIZE 128            // full name of the file being opened, NUL included
#define WILDCARD_DIRECTORY_SIZE 256
#define WILDCARD_PATTERN_SIZE 32
#define WILDCARD_MAX_FILES 4096
#define WILDCARD_NAME_SIZE 32         // one listed name, NUL included
// Work buffer of ".cz" payloads: the longest payload a block can give and
// the three zero bytes the decoder may read past it.
#define DISC_CZ_MAX_PAYLOAD 99328
#define DISC_CZ_WORK_SIZE (DISC_CZ_MAX_PAYLOAD + 3)

extern char discfname[DISCFNAME_SIZE];  // the file being (or last) opened
// Kind of the open file: at most one is set, and only while it is open.
extern int gz_compressed;
extern int bz_compressed;
extern int cz_compressed;
// The disc plug-in's handle of the open file; -2 tells the host that no
// further wildcard file exists.  Written by the plug-in.
extern intptr_t discfd;

// The wildcard list of the stream's record: its directory, its pattern (the
// part of the record's file name after the last "/"), the names selected
// in it (sorted by strcmp) and their number.  wildcard_filename is the
// 1-based number of the list file to open (0: no list), set by the input
// thread; 1 builds the list.
extern char wildcard_directory[WILDCARD_DIRECTORY_SIZE];
extern char wildcard_filepattern[WILDCARD_PATTERN_SIZE];
extern char wildcard_files[WILDCARD_MAX_FILES][WILDCARD_NAME_SIZE];
extern int nwildcard_files;
extern int wildcard_filename;

// Opens the run record's file of `stream` (1-based), or the current file of
// its wildcard list.  The handle to pass to discfileread and discfileclose:
// the descriptor of a plain or ".cz" file, the zlib handle of a gzip file,
// 0 for a bzip2 file; -1 on any failure (nothing is left open); -2 when the
// wildcard list is used up.  A file still open from an earlier open is
// closed first.
intptr_t discfileopen(int stream);
// Reads into `buffer` (`length` bytes): plain, gzip and bzip2 files give up
// to `length` bytes, a ".cz" file one whole decoded block (never more than
// `length` bytes).  The bytes placed; 0 at the end of the file; -1 on an
// error, after which the file is closed (a later discfileclose does
// nothing).  A handle that is not the open file's gives -1.
int discfileread(intptr_t handle, void* buffer, int length);
// Closes the open file and clears its kind flag; a handle that is not the
// open file's (a file already closed) is left alone.
void discfileclose(intptr_t handle);

// Splits `name` at its last "/" into wildcard_directory and
// wildcard_filepattern: the position in `name` where the pattern begins
// (the directory's length plus 1; 0 for a name without "/", whose empty
// directory cannot be scanned); -1 when a part does not fit its buffer.
int split_wildcard(const char* name);
// Lists the files of wildcard_directory that the run record of `stream`
// selects (is_fileok), at most WILDCARD_MAX_FILES, names beginning with "."
// never, sorted: their number; -1 when the directory cannot be read.
int directory_match(int stream);
// The selection of one directory entry for the stream of the running
// directory_match: 1 selected, 0 not.
int dir_select(const struct dirent* entry);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLOSK_DISCFILE_H
