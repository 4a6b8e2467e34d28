// The xsys translator: FERA module read-out into Tarquen events, laid out
// by module base groups or by the group map of ".zqsort.cf".  Linked into
// ZQsortInputAfroditeOnline; the medium handler fills cf_file in its
// input_handler_init.  Its entries are the contract's
// tarquen_translator_init and tarquen_translator.
#pragma once

namespace xsys_translator {

// "<basedir>/.zqsort.cf"; empty until the medium handler's init.
extern char cf_file[128];
extern const char variant[9];

// The configuration reader: 0, or -1 (missing file, invalid record).
int cf_file_init();
// True once the configuration holds a group record.
bool group_mode();
// Clears every table and the file name (tests).
void reset();

}  // namespace xsys_translator
