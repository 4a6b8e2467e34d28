// File selection of the sort's run records: `patternMatch` compares one
// name with one shell-like pattern, `is_fileok` walks a record's selection
// list ("run1*,run7-run9") and keeps its place in the record as files go
// by.  One library for every reader of run records: the sort's disc reader,
// the tape library of the tape plug-ins and VKNFilter's block-file input.
// Usable from C and C++.
#ifndef PLOSK_FILEMATCH_H
#define PLOSK_FILEMATCH_H

#include "sort_runfile.h"

#ifdef __cplusplus
extern "C" {
#endif

// Longest item of a selection list, and longest expansion of a pattern set.
#define FILEMATCH_MAX_ITEM 31
#define FILEMATCH_MAX_EXPANSION 255

// 1 when the whole `name` matches the whole `pattern`, else 0.
//   ?        any one character
//   *        any run of characters, also none
//   [a,bc]   one of the alternatives, each followed by the rest of the pattern
//   [x-y]    a character from x to y (one character on each side)
//   [8-11]   a decimal number from 8 to 11, written without leading zeros
// Any other character matches itself (case matters).
int patternMatch(const char* pattern, const char* name);

// Is `name` selected by the list of `record->file_name` from its cursor
// `filename_pointer` on?  1 selected, 0 not, -1 the list at the cursor is
// empty (or an item is longer than FILEMATCH_MAX_ITEM).  Items are
// separated by "," (next item) or "-" (the items before and after form a
// range, both ends included).  The reader of the list writes each file it
// takes into `last_file_name`; the call may move the cursor past items that
// are done, and then clears `last_file_name`.  `pattern` is not consulted.
int is_fileok(const char* pattern, const char* name, datarec* record);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLOSK_FILEMATCH_H
