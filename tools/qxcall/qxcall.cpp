// qxcall: runs libqx calls from the command line, for operators, demos and
// scripts: making and claiming an experiment, making spectra on a server,
// writing and reading counts.  Each run connects the experiment of -e (or
// EXPERIMENTDIR) anew; the claims live in its capability file.
//
//   qxcall [-e experiment-dir] [-c capability-file] command arguments...
//
// Counts are given and printed as decimal values of the spectrum's type
// (types: 0 u8, 1 s8, 2 u16, 3 s16, 4 u32, 5 s32, 6 float).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <algorithm>

#include "plosk_cli.h"
#include "qx.h"

namespace {

const char* kUsage =
    "usage: qxcall [-e experiment-dir] [-c capability-file] command arguments...\n"
    "commands:\n"
    "  experiment                       make the experiment's capability file\n"
    "  claim APPARATUS USER [PASSWORD]  claim an apparatus (\"sort.localhost\": that\n"
    "                                   host's shared-memory server)\n"
    "  create PATH TYPE RANGE [YRANGE]  make a 1-D (or 2-D) spectrum, bases 0\n"
    "  createall DIRECTORY              lay out the server's store for a directory\n"
    "  write PATH TYPE BASE VALUE...    write counts of a 1-D spectrum\n"
    "  read PATH TYPE BASE RANGE        print counts of a 1-D spectrum\n"
    "  list DIRECTORY                   list the spectra of a directory\n";

// A command line that is not understood: what is wrong, then the usage.
[[noreturn]] void usage(const std::string& what) { plosk::cli::refuse(2, "%s", what.c_str()); }

// The limits are those of a 32-bit integer, so the cast to int loses nothing; other input goes to
// bad_value with exit code 2.
int number(const char* s) {
  long long v = 0;
  if (!plosk::cli::number(s, INT32_MIN, INT32_MAX, &v, 0)) plosk::cli::bad_value(2, "a number", s, "not a number");
  return static_cast<int>(v);
}

// The commands and how many arguments each takes.
struct Command {
  const char* name;
  // Both limits are inclusive and count only what follows the command word.
  size_t least, most;
};
// write needs PATH, TYPE, BASE and at least one VALUE, hence 4; SIZE_MAX leaves the number of
// values open.
constexpr Command kCommands[] = {{"experiment", 0, 0}, {"claim", 2, 3}, {"create", 3, 4}, {"createall", 1, 1},
                                 {"write", 4, SIZE_MAX}, {"read", 4, 4}, {"list", 1, 1}};

// Element size in bytes; types above 3 take four, which covers u32, s32 and float.
size_t type_size(int type) { return type <= 1 ? 1 : type <= 3 ? 2 : 4; }

// Does not return, so in main a later call runs only when the earlier ones succeeded.
[[noreturn]] void fail(const char* call) {
  fprintf(stderr, "qxcall: %s: %s (%X)\n", call, QXerrorMessage(QXerrno), QXerrno);
  exit(1);
}

// Writes value i at its packed position: for type 2, value 3 starts at byte 6. Signed and unsigned
// types share a branch because the cast keeps the low bits: -1 as s16 is stored as FFFF.
void store(std::vector<unsigned char>& buf, size_t i, int type, const char* text) {
  unsigned char* at = buf.data() + i * type_size(type);
  if (type == 6) {
    const float f = strtof(text, nullptr);
    memcpy(at, &f, 4);
    return;
  }
  const long long v = strtoll(text, nullptr, 0);
  if (type_size(type) == 1) *at = static_cast<unsigned char>(v);
  if (type_size(type) == 2) {
    const uint16_t w = static_cast<uint16_t>(v);
    memcpy(at, &w, 2);
  }
  if (type_size(type) == 4) {
    const uint32_t w = static_cast<uint32_t>(v);
    memcpy(at, &w, 4);
  }
}

// The counterpart of store. Here the type decides the sign: the bytes FF FF print as 65535 for
// type 2 and as -1 for type 3.
void print(const std::vector<unsigned char>& buf, size_t i, int type) {
  const unsigned char* at = buf.data() + i * type_size(type);
  switch (type) {
    case 0: printf("%u", *at); break;
    case 1: printf("%d", static_cast<signed char>(*at)); break;
    case 2: { uint16_t w; memcpy(&w, at, 2); printf("%u", w); break; }
    case 3: { int16_t w; memcpy(&w, at, 2); printf("%d", w); break; }
    case 5: { int32_t w; memcpy(&w, at, 4); printf("%d", w); break; }
    case 6: { float f; memcpy(&f, at, 4); printf("%g", static_cast<double>(f)); break; }
    default: { uint32_t w; memcpy(&w, at, 4); printf("%u", w); break; }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The environment gives the defaults, which -e and -c below replace.
  const char* exp = getenv("EXPERIMENTDIR");
  const char* caps = getenv("CAPABILITIES");
  plosk::cli::usage(argc, argv, kUsage);
  int i = 1;
  // Options come in pairs and end at the first argument without a leading '-', so a negative count
  // after the command is not taken for an option.
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    if (strcmp(argv[i], "-e") != 0 && strcmp(argv[i], "-c") != 0)
      usage(std::string("unknown option ") + argv[i]);
    if (i + 1 >= argc) usage(std::string(argv[i]) + " needs a value");
    (argv[i][1] == 'e' ? exp : caps) = argv[i + 1];
  }
  if (i >= argc) usage("no command");
  const std::string cmd = argv[i];
  const std::vector<const char*> a(argv + i + 1, argv + argc);
  const Command* c = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&](const Command& k) { return cmd == k.name; });
  if (c == std::end(kCommands)) usage("unknown command " + cmd);
  if (a.size() < c->least || a.size() > c->most) usage(cmd + ": wrong number of arguments");
  // a[3] exists because the check above lets read through only with four arguments. The limit
  // holds the buffer below to 16777216 * 4 bytes, 64 MiB.
  if (cmd == "read" && (number(a[3]) <= 0 || number(a[3]) > (1 << 24)))
    plosk::cli::bad_value(2, "RANGE", a[3], "1 to 16777216 channels");
  if (!caps) caps = "capabilities";
  if (!exp) usage("no experiment directory (-e or EXPERIMENTDIR)");
  if (QXsetExperimentPath(exp) != 0) fail("QXsetExperimentPath");
  // Ends before the connect step, since this command makes the capability file which that step
  // takes.
  if (cmd == "experiment") {
    if (QXcreateExperiment(caps) != 0) fail("QXcreateExperiment");
    return 0;
  }
  if (QXconnectExperiment(caps) != 0) fail("QXconnectExperiment");
  if (cmd == "claim") {
    // The experiment directory serves as apparatus path too. The claim is reached only once
    // attaching and authorising have succeeded.
    if (QXsetApparatusPath(exp) != 0) fail("QXsetApparatusPath");
    if (QXattachApparatus(a[0]) != 0) fail("QXattachApparatus");
    if (QXauthorise(a[1], a.size() == 3 ? a[2] : "") != 0) fail("QXauthorise");
    if (QXclaimApparatus(a[0]) != 0) fail("QXclaimApparatus");
  } else if (cmd == "create") {
    const int type = number(a[1]);
    // Three arguments are PATH TYPE RANGE and give a 1-D spectrum; a fourth is the second range
    // and makes it 2-D.
    const int r = a.size() == 3 ? QXcreate1dSpectrum(a[0], 0, number(a[2]), 0, type)
                                : QXcreate2dSpectrum(a[0], 0, number(a[2]), 0, number(a[3]), 0, type);
    if (r != 0) fail("QXcreateSpectrum");
  } else if (cmd == "createall") {
    // The request is a create call for the name CreateAll inside the directory, with zeros and
    // null pointers for the other arguments.
    const std::string path = std::string(a[0]) + "/CreateAll";
    if (QXcreateSpectrum(path.c_str(), 0, nullptr, nullptr, 0, 0) != 0) fail("QXcreateSpectrum");
  } else if (cmd == "write") {
    const int type = number(a[1]);
    // Four bytes per value suit the widest type; store packs narrower ones at the front, so 3
    // values of type 2 fill 6 of the 12 bytes.
    std::vector<unsigned char> buf((a.size() - 3) * 4);
    for (size_t k = 3; k < a.size(); ++k) store(buf, k - 3, type, a[k]);
    if (QXwrite1dSpectrum(a[0], number(a[2]), static_cast<int>(a.size() - 3), buf.data(), type) != 0)
      fail("QXwrite1dSpectrum");
  } else if (cmd == "read") {
    const int type = number(a[1]), range = number(a[3]);
    std::vector<unsigned char> buf(static_cast<size_t>(range) * 4);
    if (QXread1dSpectrum(a[0], number(a[2]), range, buf.data(), type) != 0) fail("QXread1dSpectrum");
    for (int k = 0; k < range; ++k) {
      if (k) putchar(' ');
      print(buf, static_cast<size_t>(k), type);
    }
    putchar('\n');
  } else if (cmd == "list") {
    char name[QX_MAX_NAME];
    // A positive kind is an entry, 0 ends the list and a negative one is an error, from the first
    // call or a later one alike.
    int kind = QXinquireDirectory(a[0], name);
    for (; kind > 0; kind = QXinquireDirectoryMore(name))
      if (kind == QX_SPECTRUM) puts(name);
    if (kind < 0) fail("QXinquireDirectory");
  }
  return 0;
}
