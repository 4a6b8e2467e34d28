// Routines shared by the KLV command-line tools: the command line, the state
// file "klv_info", capability texts and the printers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "klv.h"

enum dataFormat { UNDEFINED = 0, STRING = 1, BINARY = 2 };
typedef enum dataFormat FMT;

// What the command line and the state file give a tool.  Texts that were
// not given are empty optionals.
struct argumentList {
  std::string command;                 // the program's name as invoked
  std::string file;                    // state file; "-" is standard input/output
  std::optional<std::string> config;   // -g, used by no tool
  std::optional<std::string> host;
  int port = -1;                       // -1: not given
  std::optional<std::string> res;      // resource
  std::optional<std::string> reg;      // register or pattern
  std::optional<std::string> class_;   // -t, used by no tool
  int count = 0;                       // list batch, or the collected value's length
  int cookie = 0;                      // cookie of the next list request
  std::optional<std::string> capability;
  int usage = 0;                       // set when the command line is wrong
  FMT format = UNDEFINED;
  std::string value;                   // value of -a/-b, or of a single read
};
typedef struct argumentList ARG;

extern ARG arg;

// Longest value -a or -b collect.
constexpr int kMaxValue = 1999;
// A listing that never ends is given up after this many entries' worth of
// replies (at the batch size asked for), and never before 10000 replies.
constexpr long kMaxListEntries = 10000000;
constexpr long kMinListReplies = 10000;

// Fills `arg` from the command line; positional words take the letters in
// turn ('r' register, 'h' host, 'p' port, anything else a usage error).  A
// wrong command line prints the usage text and exits with status 1.
void getArgs(int argc, char** argv, const char* letters, const char* usage);
// Collect the value of -a (text) or -b (hexadecimal bytes) from the option
// word words[0] and the words after it (`remaining` counts words[0] too);
// return the number of words after the option taken.
int getStringValue(int remaining, char** words);
int getBinaryValue(int remaining, char** words);

// Default path of the state file: the first directory of TEMP, TMP,
// /var/tmp, /tmp and "." that exists, followed by "/klv_info".
std::string defaultStateFile();
// One entry of the state file: "host port resource capability register".
struct klvStateEntry {
  std::string host;
  int port = 0;
  std::string res, capability, reg;
};
// Parses the text of a state file; false, with the line and the reason,
// when any line is not an entry of five sound words (blank lines aside).
bool klvParseState(const std::string& text, std::vector<klvStateEntry>* entries, int* line,
                   const char** why);

// Fills the missing connection items from the state file (exits on failure).
void getInfo();
// Writes the current items to the state file as its first entry (exits on
// failure, leaving the file as it was).
void putInfo();

// Capability texts: 16 hexadecimal digits, the two 32-bit halves of the
// capability in machine order.  strToCap returns -1 (and clears the
// capability) for any other text.
int strToCap(const char* text, CAP* cap);
void capToStr(const CAP* cap, char* text);  // text holds 17 characters

int wildCard();
void printValue(const char* name, const char* value, unsigned length);
void printVlist(VAL_LIST* list);
void printRlist(REG_LIST* list);

// The program flow of klvread and klvrda: a single register with `single`,
// a pattern with the list procedure `list`.  Returns the exit status.
using klvSingleRead = int (*)(CLIENT*, const CAP*, const char*, const char*, char*);
using klvListRead = int (*)(CLIENT*, const CAP*, const char*, const char*, int, int, VAL_LIST**);
int klvReadProgram(int argc, char** argv, const char* usage, klvSingleRead single,
                   klvListRead list);
// The program flow of klvundef.
int klvUndefineProgram(int argc, char** argv, const char* usage);
