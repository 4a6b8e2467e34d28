// Start-up helpers of the spectrum servers' programs.
#pragma once

namespace sasproto {

// The value of option argv[i] ("-xVALUE" or "-x VALUE"): the rest of the
// argument, else the next argument unless there is none or it begins with
// "-" (a next argument taken is consumed: i moves on), else `dflt`.
const char* option_value(int argc, char** argv, int& i, const char* dflt);

// A level in decimal or, after "0x"/"0X", hexadecimal; `fallback` when the
// text holds no number, more than one, or one out of range.
long read_level(const char* text, long fallback);

// Points standard output and error at the console, else at /dev/null (a
// server going into the background).
void to_console();

}  // namespace sasproto
