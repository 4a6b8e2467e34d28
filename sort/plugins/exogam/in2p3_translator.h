// The IN2P3 translator: the events of " EVENTDB" records (16-bit words in
// this machine's order, as the tape handler leaves them) into Tarquen
// label/value items.  ".zqsort.cf" may set the mode ("mode old", the
// default: every data word is labelled by its place; any other word:
// variable mode, the first `nfixed` words so, then label/value pairs) and
// `nfixed` ("variable <n>").  The medium handler fills cf_file.
#pragma once

namespace in2p3_translator {

constexpr int kMaxEventWords = 256;
constexpr int kHeaderWords = 8;  // length, evnum, seq (2), sublength, evnum2, status (2)

extern char cf_file[256];

// The configuration reader: 0, or -1 (no file, a record without its value).
int cf_file_init();
int format_type();  // 0 old, 1 variable
int nfixed();
void reset();

}  // namespace in2p3_translator
