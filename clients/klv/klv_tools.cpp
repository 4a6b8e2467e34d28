/*
 * Takes a KLV tool from its command line to its exit status. getArgs fills the global arg, getInfo
 * supplies missing items from the state file, and the program flows then check the capability,
 * open a client, make the call and print. After a successful call, putInfo stores the items used
 * as the file's first entry. The steps share arg, so their order matters: getArgs resets it, the
 * helpers that dereference its optionals need the state file step first, and the list printers
 * move arg.cookie, from which the next list request starts.
 */
#include "klv_tools.h"
#include "trusted_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plosk_cli.h"

// getArgs replaces this object as a whole, so nothing set in it before that call survives.
ARG arg;

namespace {

constexpr const char* kDefaultCapability = "9e3b7acd41f2586c";
// Longest word of a state-file entry: the protocol's longest text.
constexpr size_t kMaxWord = KLV_MAX_STRING;
// A state file holds one entry per server; anything near this is not one.
constexpr size_t kMaxStateFile = 1 << 20;

// A system error number as an exit status (never 0, never above 255).
int exit_status(int e) { return e > 0 && e < 256 ? e : 1; }

// Why the command line is wrong (the first fault found), for the line
// before the usage text.
std::string usage_fault;

// Once arg.usage is set, later calls leave usage_fault alone. Scanning can therefore go on after a
// bad value and the earliest fault is still the one reported.
void wrong(const std::string& why) {
  if (!arg.usage) usage_fault = why;
  arg.usage = 1;
}

// The error number is a parameter because the prints here may change errno. It also becomes the
// exit status, so a caller must pass the value saved at the failure.
[[noreturn]] void system_exit(const char* what, const std::string& path, int e) {
  std::fprintf(stderr, "%s - %s: %s\n", arg.command.c_str(), what, path.c_str());
  std::fprintf(stderr, "%s\n", std::strerror(e));
  std::exit(exit_status(e));
}

// Accepts null and empty paths, so the result of getenv can be passed unchecked. stat follows
// links, so a link to a directory counts as one.
bool is_directory(const char* path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A whole word as an integer in the forms "%i" reads (decimal, 0x hex,
// leading-0 octal) or, with base 10, "%d".
bool whole_number(const char* text, int base, long low, long high, int* out) {
  // strtol skips leading blanks by itself; without this test " 5" would pass as a whole word.
  if (!text || !*text || std::isspace(static_cast<unsigned char>(*text))) return false;
  // strtol reports overflow through errno and does not clear it on success, so an old error would
  // otherwise look like a new one.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, base);
  // With base 0, "0x10" gives 16 and "010" gives 8, while "10z" stops at the z and is refused.
  // *out is written only after this test, so a refused word leaves the old value in place.
  if (errno || *end != '\0' || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

// A word an entry can hold and read back: non-empty, not too long, printable
// characters without blanks.
bool is_word(const std::string& w) {
  if (w.empty() || w.size() > kMaxWord) return false;
  // Read as unsigned, bytes from 0x80 up pass; as signed char they could be negative and fall
  // below 0x21.
  for (unsigned char d : w)
    if (d < 0x21 || d == 0x7f) return false;
  return true;
}

// The exact length of 16 is what lets strToCap split the text into two runs of eight digits.
bool is_capability(const std::string& text) {
  if (text.size() != 16) return false;
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

// The maximum length of a value collected by -a or -b.
int value_maximum() { return arg.count > 0 && arg.count < kMaxValue ? arg.count : kMaxValue; }

[[noreturn]] void corrupt(const std::string& path, int line, const char* why) {
  std::fprintf(stderr, "%s - corrupt state file: %s (line %d: %s)\n", arg.command.c_str(),
               path.c_str(), line, why);
  std::exit(1);
}

// One bad line ends the program, so no caller acts on part of a file. putInfo depends on this,
// since it rewrites the file from the entries returned here.
std::vector<klvStateEntry> parse_entries(const std::string& text, const std::string& path) {
  std::vector<klvStateEntry> entries;
  int line = 0;
  const char* why = nullptr;
  if (!klvParseState(text, &entries, &line, &why)) corrupt(path, line, why);
  return entries;
}

// Reads a whole file or standard input, at most kMaxStateFile bytes.
bool read_all(int fd, std::string* out, int* error) {
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that arrived before any byte is not a failure; the same read is tried again.
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
    // Tested after the append, so the text may pass the limit by less than one buffer before it is
    // refused. Exactly 1048576 bytes are still accepted.
    if (out->size() > kMaxStateFile) {
      *error = EFBIG;
      return false;
    }
  }
}

// Opens the state file for reading without following a link, and only when
// it is a regular file of this user that nobody else may write: a planted
// file must not steer the tools.  -1 with errno when it cannot be opened;
// exits when it is not to be trusted.
int open_state(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
  // regular-file test below then refuses.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  const char* why = nullptr;
  // fstat examines the descriptor, not the path, so the file checked is the file read even if the
  // name is changed in between.
  if (fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_uid != geteuid())
    why = "owned by another user";
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    why = "writable by others";
  if (why) {
    close(fd);
    std::fprintf(stderr, "%s - refusing state file: %s (%s)\n", arg.command.c_str(), path.c_str(),
                 why);
    std::exit(1);
  }
  return fd;
}

// The order of the fields must stay that of the word indexes in klvParseState, which reads these
// lines back.
std::string entry_line(const std::string& host, int port, const std::string& res,
                       const std::string& capability, const std::string& reg) {
  std::string line = host + " " + std::to_string(port) + " " + res + " " + capability + " " + reg;
  return line + "\n";
}

std::string default_capability() {
  // A value that is not 16 hexadecimal digits is passed over without a message and the built-in
  // default is used.
  const char* c = std::getenv("KLVCAPABILITY");
  if (c && is_capability(c)) return c;
  return kDefaultCapability;
}

// The 32 blanks match the 30-column name and the ": " that printValue puts before the first line
// of a value.
void print_continuation() { std::fputs("\n                                ", stdout); }

}  // namespace

bool klvParseState(const std::string& text, std::vector<klvStateEntry>* entries, int* line,
                   const char** why) {
  size_t at = 0;
  *line = 0;
  auto refuse = [&](const char* reason) {
    *why = reason;
    return false;
  };
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline is parsed like the others; at then becomes one past the size
    // and the loop ends.
    if (end == std::string::npos) end = text.size();
    const std::string l = text.substr(at, end - at);
    at = end + 1;
    // Counted before any test and for blank lines too, so a refusal names the line by its position
    // in the file, starting from 1.
    ++*line;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < l.size()) {
      // Carriage return is treated as a blank, so lines that end in CR LF parse as well.
      if (l[i] == ' ' || l[i] == '\t' || l[i] == '\r') {
        ++i;
        continue;
      }
      size_t j = i;
      for (; j < l.size() && l[j] != ' ' && l[j] != '\t' && l[j] != '\r'; ++j) {
        const unsigned char d = l[j];
        if (d < 0x21 || d == 0x7f) return refuse("a character that is not text");
      }
      if (j - i > kMaxWord) return refuse("a word that is too long");
      words.emplace_back(l.substr(i, j - i));
      i = j;
    }
    if (words.empty()) continue;
    if (words.size() != 5) return refuse("not five words");
    klvStateEntry e;
    e.host = words[0];
    // Base 0 lets a port be written as 0x50 for 80; entry_line writes it back in decimal.
    if (!whole_number(words[1].c_str(), 0, 0, 65535, &e.port)) return refuse("a bad port");
    e.res = words[2];
    e.capability = words[3];
    if (!is_capability(e.capability)) return refuse("a bad capability");
    e.reg = words[4];
    // Entries of earlier lines stay in the vector when a later line is refused, so its content
    // counts only if the result is true.
    entries->push_back(std::move(e));
  }
  return true;
}

std::string defaultStateFile() {
  const char* dirs[] = {std::getenv("TEMP"), std::getenv("TMP"), "/var/tmp", "/tmp", "."};
  for (const char* d : dirs)
    if (is_directory(d)) return std::string(d) + "/klv_info";
  return "/klv_info";
}

// The value is the rest of the option word and the words after it, joined by single blanks. Words
// are taken until the maximum is reached, even those that begin with '-', so other options belong
// before -a. With -n 5 given first, "-a ab cdef" builds "ab cdef ", is cut to "ab cd" and returns
// 2.
int getStringValue(int remaining, char** words) {
  const size_t max = static_cast<size_t>(value_maximum());
  std::string v;
  const char* attached = words[0] + 2;
  if (*attached) {
    v += attached;
    v += ' ';
  }
  int taken = 0;
  while (taken + 1 < remaining && v.size() < max) {
    v += words[taken + 1];
    v += ' ';
    ++taken;
  }
  if (v.size() > max) v.resize(max);
  // Removes the blank added after the last word, or one on which the cut happened to end.
  if (!v.empty() && v.back() == ' ') v.pop_back();
  arg.value = v;
  // From here on arg.count is the length of the value and no longer the limit from -n, which is
  // why the maximum was read first.
  arg.count = static_cast<int>(v.size());
  return taken;
}

// Each word is decoded on its own, so an odd last digit becomes a byte by itself: "abc" gives 0xab
// 0x0c, while "a bc" gives 0x0a 0xbc.
int getBinaryValue(int remaining, char** words) {
  const size_t max = static_cast<size_t>(value_maximum());
  std::string bytes;
  auto take = [&](const char* t) {
    const size_t n = std::strlen(t);
    // Rounding up counts a lone last digit as a byte. Digits beyond the room that is left are
    // neither decoded nor checked.
    const size_t wanted = std::min((n + 1) / 2, max - bytes.size());
    for (size_t k = 0; k < wanted; ++k) {
      // Two digits, or one alone at an odd end.
      const std::string digits(t + 2 * k, std::min<size_t>(2, n - 2 * k));
      for (unsigned char d : digits) {
        if (!std::isxdigit(d)) {
          wrong("-b: '" + std::string(t) + "' is not hexadecimal");
          return;
        }
      }
      bytes += static_cast<char>(std::stoi(digits, nullptr, 16));
    }
  };
  const char* attached = words[0] + 2;
  if (*attached) take(attached);
  int taken = 0;
  while (taken + 1 < remaining && bytes.size() < max) {
    // A word that is not hexadecimal does not stop the loop; the fault stays in arg.usage and
    // getArgs refuses the command line at its end.
    take(words[taken + 1]);
    ++taken;
  }
  arg.value = bytes;
  arg.count = static_cast<int>(bytes.size());
  return taken;
}

void getArgs(int argc, char** argv, const char* letters, const char* usage) {
  arg = ARG{};
  arg.command = argc > 0 && argv[0] ? argv[0] : "klv";
  usage_fault.clear();
  // -h names the host: --help alone asks for the usage.
  plosk::cli::usage(argc, argv, "Usage : " + arg.command + " " + usage + "\n", plosk::cli::Help::long_only);
  arg.file = defaultStateFile();
  const size_t nletters = std::strlen(letters);
  size_t next_letter = 0;

  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    if (w[0] == '-') {
      const char option = static_cast<char>(std::tolower(static_cast<unsigned char>(w[1])));
      if (option == 'a' || option == 'b') {
        // The format is set by the first -a or -b, so this also refuses the same option given
        // twice.
        if (arg.format != UNDEFINED) {
          wrong("-a and -b together");
          break;
        }
        arg.format = option == 'a' ? STRING : BINARY;
        i += option == 'a' ? getStringValue(argc - i, argv + i) : getBinaryValue(argc - i, argv + i);
        continue;
      }
      // strchr also finds the terminating null of its string, so a lone "-", whose option is 0,
      // has to be caught before it.
      if (!option || !std::strchr("cfghknprtx", option)) {
        wrong(std::string("unknown option ") + w);
        break;
      }
      const char* value = w + 2;
      if (!*value) {
        if (i + 1 >= argc) {
          wrong(std::string(w) + " needs a value");
          break;
        }
        // The next word is taken whatever it looks like, so "-k -5" sets the cookie to -5.
        value = argv[++i];
      }
      const std::string bad = std::string("bad value '") + value + "' for -" + option + ": ";
      switch (option) {
        case 'c': arg.capability = value; break;
        case 'f': arg.file = value; break;
        case 'g': arg.config = value; break;
        case 'h': arg.host = value; break;
        case 'k':
          if (!whole_number(value, 10, INT_MIN, INT_MAX, &arg.cookie)) wrong(bad + "not a number");
          break;
        case 'n':
          if (!whole_number(value, 10, 0, INT_MAX, &arg.count)) wrong(bad + "not a count");
          break;
        case 'p':
          if (!whole_number(value, 0, 0, 65535, &arg.port)) wrong(bad + "a port is 0 to 65535");
          break;
        case 'r': arg.reg = value; break;
        case 't': arg.class_ = value; break;
        case 'x': arg.res = value; break;
      }
      continue;
    }
    // A positional word takes the next letter; a port that is not a number
    // is offered to the letter after it.
    bool not_a_port = false;
    // With the letters "rhpu", the words "reg host 7000" fill all three items. In "reg host abc"
    // the last word fails as a port, moves on to 'u' and is reported as not a port, while a fourth
    // word after a good port meets 'u' at once and is one too many.
    while (next_letter < nletters) {
      const char letter = letters[next_letter++];
      if (letter == 'r') {
        arg.reg = w;
      } else if (letter == 'h') {
        arg.host = w;
      } else if (letter == 'p') {
        not_a_port = !whole_number(w, 0, 0, 65535, &arg.port);
        if (not_a_port) continue;
      } else {
        wrong(not_a_port ? std::string("'") + w + "' is not a port (0 to 65535)"
                         : std::string("one word too many: ") + w);
      }
      break;
    }
    if (arg.usage) break;
  }
  if (arg.usage) plosk::cli::refuse(1, "%s", usage_fault.c_str());
}

void getInfo() {
  const bool from_stdin = arg.file == "-";
  // The tests below read the errno left by open_state, so no other call may come between them.
  int fd = from_stdin ? STDIN_FILENO : open_state(arg.file);
  // No state file yet, and the command line gives what no entry could be
  // needed for: the port becomes 0 and the resource the host, as after a
  // file without a matching entry.
  if (fd < 0 && errno == ENOENT && arg.host && arg.capability && arg.reg) {
    if (arg.port == -1) arg.port = 0;
    if (!arg.res) arg.res = arg.host;
    return;
  }
  if (fd < 0 && errno == ENOENT) {
    std::fprintf(stderr, "%s - couldn't open file: %s\n%s\n", arg.command.c_str(), arg.file.c_str(),
                 std::strerror(ENOENT));
    std::fprintf(stderr, "%s - without it, give the register, the host and the capability (-c)\n",
                 arg.command.c_str());
    std::exit(ENOENT);
  }
  if (fd < 0) system_exit("couldn't open file", arg.file, errno);
  std::string text;
  int error = 0;
  const bool ok = read_all(fd, &text, &error);
  if (!from_stdin) close(fd);
  if (!ok) system_exit("couldn't open file", arg.file, error);

  for (const klvStateEntry& e : parse_entries(text, arg.file)) {
    if (arg.host && arg.res && arg.capability && arg.reg) break;
    // A host or port already known selects the entry. The first one that agrees fills every gap,
    // and the test at the top of the loop then stops the search.
    if (arg.host && *arg.host != e.host) continue;
    if (arg.port != -1 && arg.port != e.port) continue;
    if (!arg.host) arg.host = e.host;
    if (arg.port == -1) arg.port = e.port;
    if (!arg.res) arg.res = e.res;
    if (!arg.capability) arg.capability = e.capability;
    if (!arg.reg) arg.reg = e.reg;
  }
  // Reached with -1 when no entry supplied a port; 0 stands for it, and the host for a missing
  // resource.
  if (arg.port == -1) arg.port = 0;
  if (!arg.res && arg.host) arg.res = arg.host;
  if (!arg.host || !arg.capability || !arg.reg) {
    std::fprintf(stderr, "%s - couldn't find entry in file: %s\n", arg.command.c_str(),
                 arg.file.c_str());
    std::exit(1);
  }
}

void putInfo() {
  const int port = arg.port == -1 ? 0 : arg.port;
  if (arg.file == "-") {
    std::printf("host %s\nport %d\nresource %s\ncapability %s\nregister %s\n",
                arg.host ? arg.host->c_str() : "", port, arg.res ? arg.res->c_str() : "",
                arg.capability ? arg.capability->c_str() : "", arg.reg ? arg.reg->c_str() : "");
    std::fflush(stdout);
    return;
  }

  std::string content;
  if (arg.host) {
    const std::string res = arg.res ? *arg.res : *arg.host;
    const std::string capability = arg.capability ? *arg.capability : default_capability();
    const std::string reg = arg.reg ? *arg.reg : "no_register";
    // An entry that would not read back as five words is not written: the
    // file keeps what it holds.
    if (!is_word(*arg.host) || !is_word(res) || !is_word(capability) || !is_word(reg)) {
      std::fprintf(stderr, "%s - not remembered in %s: an item is empty or holds a blank\n",
                   arg.command.c_str(), arg.file.c_str());
      return;
    }
    // The new entry goes first because getInfo takes the first match: a tool started without a
    // host then uses the latest server again.
    content = entry_line(*arg.host, port, res, capability, reg);
  }
  int old = open_state(arg.file);
  if (old >= 0) {
    std::string text;
    int error = 0;
    const bool ok = read_all(old, &text, &error);
    close(old);
    // Exits before the replacement is opened, so a state file that can't be read in full is left
    // alone.
    if (!ok) system_exit("couldn't open file", arg.file, error);
    for (const klvStateEntry& e : parse_entries(text, arg.file)) {
      // Drops the old entry for the same host and port, which the new one replaces. The same host
      // with another port is a separate entry and stays.
      if (arg.host && e.host == *arg.host && e.port == port) continue;
      content += entry_line(e.host, e.port, e.res, e.capability, e.reg);
    }
  }

  // A new private file beside the state file, never one that is there
  // already (nor a link), renamed over the state file once complete (the
  // shared replacement).
  plosk::files::Replacement file;
  std::string why;
  if (!file.open(arg.file, S_IRUSR | S_IWUSR, why)) system_exit("couldn't open file", arg.file, errno);
  size_t done = 0;
  int error = 0;
  // write may accept only part of the content, so each round goes on from the bytes already done.
  while (done < content.size()) {
    ssize_t n = write(file.fd(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A partly written file is discarded and does not reach commit, which would put it in place of
  // the state file.
  if (error) file.discard();
  if (!error && !file.commit(why)) error = errno;
  if (error) system_exit("couldn't write file", arg.file, error);
}

int strToCap(const char* text, CAP* cap) {
  std::memset(cap, 0, sizeof *cap);
  if (!text || !is_capability(text)) return -1;
  unsigned int half[2] = {0, 0};
  // "0000000100000002" gives the halves 1 and 2. The digit test above is needed because %8x alone
  // would also take leading blanks, a sign or a 0x prefix.
  if (std::sscanf(text, "%8x%8x", &half[0], &half[1]) != 2) return -1;
  std::memcpy(cap->theContentsOfThisBufferShouldNotBeReferenced, half, sizeof half);
  return 0;
}

// The digits come out in lower case, so a capability given in upper case does not return as the
// same text. The size 17 is 16 digits and the null.
void capToStr(const CAP* cap, char* text) {
  unsigned int half[2];
  std::memcpy(half, cap->theContentsOfThisBufferShouldNotBeReferenced, sizeof half);
  std::snprintf(text, 17, "%08x%08x", half[0], half[1]);
}

int wildCard() { return arg.reg && arg.reg->find_first_of("*?[") != std::string::npos ? 1 : 0; }

// The length alone ends the value, so it may hold null bytes and needs no terminator.
void printValue(const char* name, const char* value, unsigned length) {
  std::printf("%-30s: ", name);
  if (arg.format == BINARY) {
    for (unsigned i = 0; i < length; ++i) {
      if (i > 0 && i % 16 == 0) print_continuation();
      std::printf("%02x ", static_cast<unsigned char>(value[i]));
    }
  } else {
    unsigned on_line = 0, limit = 48;
    for (unsigned i = 0; i < length; ++i) {
      if (value[i] == '\n') {
        print_continuation();
        on_line = 0;
        limit = 47;
        continue;
      }
      // Tested before the next character is printed: 100 characters without a newline give lines
      // of 48, 48 and 4, and exactly 48 give no empty line after them.
      if (on_line == limit) {
        print_continuation();
        on_line = 0;
        limit = 48;
      }
      std::putchar(value[i]);
      ++on_line;
    }
  }
  std::putchar('\n');
}

// Leaves the cookie of the last entry in arg.cookie, where klvReadProgram picks it up for the next
// request. An empty list leaves the cookie unchanged.
void printVlist(VAL_LIST* list) {
  for (VAL_LIST* e = list; e; e = e->next) {
    printValue(e->reg ? e->reg : "", e->value, e->length);
    arg.cookie = e->cookie;
  }
}

void printRlist(REG_LIST* list) {
  for (REG_LIST* e = list; e; e = e->next) {
    std::printf("%s\n", e->reg ? e->reg : "");
    arg.cookie = e->cookie;
  }
}

namespace {

[[noreturn]] void call_failed() {
  // Flushing and printing may change errno, so it is saved here and put back for klvPerror. The
  // flush brings out the values already printed before the message.
  const int e = errno;
  std::fflush(stdout);
  std::fprintf(stderr, "%s - failed\n", arg.command.c_str());
  errno = e;
  klvPerror(nullptr);
  std::exit(1);
}

[[noreturn]] void listing_failed(const char* why) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s - failed\n%s - %s\n", arg.command.c_str(), arg.command.c_str(), why);
  std::exit(1);
}

// Dereferences arg.capability, so fill_from_state_file must have run. Both programs call this
// before opening a client, so a bad text ends the run without one.
CAP capability_or_exit() {
  CAP cap;
  if (strToCap(arg.capability->c_str(), &cap) != 0) {
    std::fprintf(stderr, "%s - invalid capability: %s (16 hexadecimal digits wanted)\n",
                 arg.command.c_str(), arg.capability->c_str());
    std::exit(1);
  }
  return cap;
}

CLIENT* open_or_exit() {
  CLIENT* handle = klvOpenClient(arg.host->c_str(), arg.port);
  if (!handle) {
    const int e = errno;
    std::fprintf(stderr, "%s - failed to initialise\n", arg.command.c_str());
    std::fprintf(stderr, "%s\n", std::strerror(e));
    std::exit(1);
  }
  return handle;
}

// When this returns, host, resource, capability and register hold values and the port is not -1;
// the code after it dereferences them without further tests.
void fill_from_state_file() {
  if (!arg.host || !arg.res || !arg.capability || !arg.reg || arg.port == -1) getInfo();
}

}  // namespace

int klvReadProgram(int argc, char** argv, const char* usage, klvSingleRead single,
                   klvListRead list) {
  getArgs(argc, argv, "rhpu", usage);
  fill_from_state_file();
  // Zero means that no count was given, or -n 0, or an empty value. It must be replaced before the
  // division below.
  if (arg.count == 0) arg.count = 1000;
  const CAP cap = capability_or_exit();
  CLIENT* handle = open_or_exit();

  if (wildCard()) {
    // Each reply continues from the cookie of the last entry printed; a
    // reply that leaves the cookie where it was would be asked for again
    // and again, and a listing that never ends is given up.
    const long most_replies = std::max(kMinListReplies, kMaxListEntries / arg.count);
    for (long replies = 1;; ++replies) {
      VAL_LIST* entries = nullptr;
      // printVlist overwrites arg.cookie, so the cookie sent is kept for the comparison below.
      const int sent = arg.cookie;
      const int end = list(handle, &cap, arg.res->c_str(), arg.reg->c_str(), arg.cookie, arg.count,
                           &entries);
      if (end < 0) call_failed();
      printVlist(entries);
      klvFreeMemory();
      // Tested before the cookie, because a final reply may be empty and leave the cookie where it
      // was.
      if (end == 1) break;
      if (arg.cookie == sent) listing_failed("the listing does not advance");
      if (replies >= most_replies) listing_failed("the listing does not end");
    }
  } else {
    char buffer[KLV_MAX_VALUE];
    const int n = single(handle, &cap, arg.res->c_str(), arg.reg->c_str(), buffer);
    if (n < 0) call_failed();
    arg.value.assign(buffer, static_cast<size_t>(n));
    printValue(arg.reg->c_str(), buffer, static_cast<unsigned>(n));
  }
  std::fflush(stdout);
  // A failed call has already exited, so only items that worked are remembered.
  putInfo();
  klvCloseClient(handle);
  return 0;
}

int klvUndefineProgram(int argc, char** argv, const char* usage) {
  getArgs(argc, argv, "rhpu", usage);
  // Must be noted before the state file is read, since afterwards arg.reg no longer shows where it
  // came from.
  const bool register_given = arg.reg.has_value();
  fill_from_state_file();
  // A pattern remembered from an earlier listing would undefine every
  // register it matches: a pattern must be given on the command line.
  if (!register_given && wildCard()) {
    std::fprintf(stderr,
                 "%s - the pattern %s comes from the state file; give it on the command line\n",
                 arg.command.c_str(), arg.reg->c_str());
    return 1;
  }
  const CAP cap = capability_or_exit();
  CLIENT* handle = open_or_exit();
  const int r = wildCard()
                    ? klvUndefineRegisters(handle, &cap, arg.res->c_str(), arg.reg->c_str())
                    : klvUndefineRegister(handle, &cap, arg.res->c_str(), arg.reg->c_str());
  if (r < 0) call_failed();
  std::printf("undefined %s\n", arg.reg->c_str());
  std::fflush(stdout);
  // A pattern is stored like any other register, which is how one can come back from the state
  // file.
  putInfo();
  klvCloseClient(handle);
  return 0;
}
