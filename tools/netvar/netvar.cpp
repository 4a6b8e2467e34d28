// netvar: lists, reads, sets and removes the network variables of this host.
//
//   netvar list
//   netvar get NAME [INDEX]
//   netvar set [-t TYPE] NAME [INDEX] VALUE
//   netvar rm NAME
//
// Values are written and printed in decimal (integers), as shortest exact
// decimals (float, double), as the text itself (string), and as two
// hexadecimal digits per byte (block).  A variable that does not exist is
// created by set, as an int unless -t names another type.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plosk_cli.h"
#include "trelm_store.h"

namespace {

using plosk::NetVarType;
namespace tr = plosk::trelm;

const char* kUsage =
    "usage: netvar list\n"
    "       netvar get NAME [INDEX]\n"
    "       netvar set [-t TYPE] NAME [INDEX] VALUE\n"
    "       netvar rm NAME\n"
    "TYPE: char uchar short ushort int uint long ulong float double string block\n";

// A command line that is not understood: what is wrong, then the usage.
[[noreturn]] void usage(const std::string& what) { plosk::cli::refuse(2, "%s", what.c_str()); }

// A name as printed: control and non-ASCII bytes as \xHH, so that every
// variable takes one line.
std::string shown(const std::string& name) {
  std::string out;
  // Unsigned, because byte 0xE9 in a signed char would be negative and be formatted as FFFFFFE9
  // instead of E9.
  for (unsigned char c : name) {
    // A backslash is escaped too, so that a name holding the text \x0A differs in print from one
    // holding a newline.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Returns 1 for the commands to hand on as exit status. Callers pass errno as an argument, so it
// is read before the printing here can change it.
int fail(const std::string& name, int err) {
  std::fprintf(stderr, "netvar: %s: %s\n", shown(name).c_str(), tr::error_text(err).c_str());
  return 1;
}

// Accepts 0 to INT_MAX. The first character must be a digit because strtoull would also take
// blanks and a sign; in base 10 "010" is ten, unlike in the value parsers below.
bool parse_index(const char* s, uint64_t* out) {
  if (!*s || *s < '0' || *s > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno || *end || v > INT_MAX) return false;
  *out = v;
  return true;
}

// Base 0 lets the prefix choose the notation: "0x10" is 16 and "010" is 8. The !*s test is needed
// because on an empty string strtoll stops at the terminator, which looks like a complete parse.
bool parse_signed(const char* s, long long lo, long long hi, long long* out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 0);
  if (!*s || errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Refuses a minus sign itself, since strtoull turns "-1" into its largest value without an error.
// Spaces and tabs are skipped first so that " -1" is caught as well.
bool parse_unsigned(const char* s, unsigned long long hi, unsigned long long* out) {
  const char* p = s;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p || *p == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 0);
  if (errno || *end || v > hi) return false;
  *out = v;
  return true;
}

// Gives -1 for a character that is no hexadecimal digit, which encode_value tests before joining
// two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes VALUE as the bytes of `count` elements of `type`; false when it
// does not read as a value of that type.
bool encode_value(NetVarType type, const char* s, std::vector<unsigned char>* out, uint64_t* count) {
  // Stores the value in the host's byte layout. Its type sets the element size, hence the cast in
  // each integer case. Returning true lets put follow a parser behind &&, so a refused value
  // leaves *out alone.
  auto put = [&](const auto& v) {
    out->resize(sizeof v);
    std::memcpy(out->data(), &v, sizeof v);
    *count = 1;
    return true;
  };
  long long sv;
  unsigned long long uv;
  switch (type) {
    case NetVarType::Char:
      return parse_signed(s, SCHAR_MIN, SCHAR_MAX, &sv) && put(static_cast<signed char>(sv));
    case NetVarType::Short:
      return parse_signed(s, SHRT_MIN, SHRT_MAX, &sv) && put(static_cast<short>(sv));
    case NetVarType::Int:
      return parse_signed(s, INT_MIN, INT_MAX, &sv) && put(static_cast<int>(sv));
    case NetVarType::Long:
      return parse_signed(s, LONG_MIN, LONG_MAX, &sv) && put(static_cast<long>(sv));
    case NetVarType::UChar:
      return parse_unsigned(s, UCHAR_MAX, &uv) && put(static_cast<unsigned char>(uv));
    case NetVarType::UShort:
      return parse_unsigned(s, USHRT_MAX, &uv) && put(static_cast<unsigned short>(uv));
    case NetVarType::UInt:
      return parse_unsigned(s, UINT_MAX, &uv) && put(static_cast<unsigned int>(uv));
    case NetVarType::ULong:
      return parse_unsigned(s, ULONG_MAX, &uv) && put(static_cast<unsigned long>(uv));
    // 1e99 overflows a float, sets ERANGE and is refused; "inf" and "nan" read without an error
    // and are accepted. errno is cleared first because success would leave an old value standing.
    case NetVarType::Float: {
      errno = 0;
      char* end = nullptr;
      float f = std::strtof(s, &end);
      return *s && !*end && errno != ERANGE && put(f);
    }
    case NetVarType::Double: {
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(s, &end);
      return *s && !*end && errno != ERANGE && put(d);
    }
    case NetVarType::String: {
      size_t n = std::strlen(s);
      if (n >= plosk::kNetVarStringSize) return false;
      // Zeroing the whole element leaves no tail of a longer old string behind; the length check
      // above keeps room for the terminator.
      out->assign(plosk::kNetVarStringSize, 0);
      std::memcpy(out->data(), s, n);
      *count = 1;
      return true;
    }
    // Each byte is an element of its own, so count can exceed 1 here: "0aff" becomes the bytes 10
    // and 255 with count 2. After a bad digit *out may hold the bytes before it.
    case NetVarType::Block: {
      size_t n = std::strlen(s);
      if (n == 0 || n % 2) return false;
      out->clear();
      for (size_t i = 0; i < n; i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<unsigned char>(hi * 16 + lo));
      }
      *count = out->size();
      return true;
    }
  }
  return false;
}

// The argument of get only selects a type; memcpy then fills it from p, which therefore needs no
// alignment.
std::string format_element(NetVarType type, const unsigned char* p) {
  char buf[64];
  auto get = [p](auto v) {
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  switch (type) {
    case NetVarType::Char: std::snprintf(buf, sizeof buf, "%d", get(static_cast<signed char>(0))); break;
    case NetVarType::UChar: std::snprintf(buf, sizeof buf, "%u", get(static_cast<unsigned char>(0))); break;
    case NetVarType::Short: std::snprintf(buf, sizeof buf, "%d", get(short{})); break;
    case NetVarType::UShort: std::snprintf(buf, sizeof buf, "%u", get(static_cast<unsigned short>(0))); break;
    case NetVarType::Int: std::snprintf(buf, sizeof buf, "%d", get(int{})); break;
    case NetVarType::UInt: std::snprintf(buf, sizeof buf, "%u", get(0u)); break;
    case NetVarType::Long: std::snprintf(buf, sizeof buf, "%ld", get(0l)); break;
    case NetVarType::ULong: std::snprintf(buf, sizeof buf, "%lu", get(0ul)); break;
    // Nine significant digits identify a float, and seventeen a double, when read back: 0.1f
    // prints as 0.100000001.
    case NetVarType::Float: std::snprintf(buf, sizeof buf, "%.9g", get(0.0f)); break;
    case NetVarType::Double: std::snprintf(buf, sizeof buf, "%.17g", get(0.0)); break;
    case NetVarType::String: {
      const char* s = reinterpret_cast<const char*>(p);
      // The bound stops the scan inside the element even if it holds no terminator.
      return std::string(s, strnlen(s, plosk::kNetVarStringSize - 1));
    }
    case NetVarType::Block: std::snprintf(buf, sizeof buf, "%02x", *p); break;
  }
  return buf;
}

// A variable with a problem is listed with the reason and does not change the exit status of 0.
int cmd_list() {
  for (const auto& v : tr::list_variables()) {
    if (!v.problem.empty())
      std::printf("%-32s ?      (%s)\n", shown(v.name).c_str(), v.problem.c_str());
    else
      std::printf("%-32s %-6s %u\n", shown(v.name).c_str(), tr::type_name(v.type), v.count);
  }
  return 0;
}

int cmd_get(const std::string& name, const char* index_arg) {
  uint64_t index = 0;
  if (index_arg && !parse_index(index_arg, &index)) {
    usage(std::string("bad index \"") + index_arg + "\"");
  }
  auto v = tr::attach(name, std::nullopt, 1, false);
  if (!v) return fail(name, errno);
  if (index_arg && index >= v->count) {
    std::fprintf(stderr, "netvar: %s: index %" PRIu64 " out of range (%u element%s)\n",
                 shown(name).c_str(), index, v->count, v->count == 1 ? "" : "s");
    return 1;
  }
  // Half open: INDEX 3 gives 3 to 4, and no INDEX gives 0 to count.
  uint64_t first = index_arg ? index : 0, last = index_arg ? index + 1 : v->count;
  std::string out;
  for (uint64_t i = first; i < last; ++i) {
    out += format_element(v->type, v->data + i * v->elem_size);
    if (v->type != NetVarType::Block) out += '\n';
  }
  if (v->type == NetVarType::Block) out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Attaches twice: first to learn the type of an existing variable, then, once the value is
// encoded, with the size it needs. A value that does not parse thus fails before a missing
// variable is created.
int cmd_set(const char* type_arg, const std::string& name, const char* index_arg, const char* value) {
  uint64_t index = 0;
  if (index_arg && !parse_index(index_arg, &index)) {
    usage(std::string("bad index \"") + index_arg + "\"");
  }
  std::optional<NetVarType> want;
  if (type_arg) {
    want = tr::type_from_name(type_arg);
    if (!want) {
      usage(std::string("unknown type \"") + type_arg + "\"");
    }
  }
  NetVarType type = want.value_or(NetVarType::Int);
  if (auto v = tr::attach(name, std::nullopt, 1, false)) {
    if (want && *want != v->type) {
      std::fprintf(stderr, "netvar: %s: has type %s, not %s\n", shown(name).c_str(),
                   tr::type_name(v->type), tr::type_name(*want));
      return 1;
    }
    type = v->type;
  } else if (errno != ENOENT) {
    // ENOENT alone falls through, with type still int or the one from -t, so that the variable is
    // created below.
    return fail(name, errno);
  }
  std::vector<unsigned char> bytes;
  uint64_t count = 0;
  if (!encode_value(type, value, &bytes, &count)) {
    std::fprintf(stderr, "netvar: \"%s\" is not a valid %s value%s\n", value, tr::type_name(type),
                 type == NetVarType::String ? " (too long)"
                 : type == NetVarType::Block ? " (hexadecimal bytes)"
                                             : "");
    return 1;
  }
  // Asks for enough elements to reach the end of the write: INDEX 4 with the block "0aff" needs 4
  // + 2 = 6.
  auto v = tr::attach(name, type, index + count, true);
  if (!v) return fail(name, errno);
  std::memcpy(v->data + index * v->elem_size, bytes.data(), bytes.size());
  return 0;
}

int cmd_rm(const std::string& name) {
  if (tr::remove(name) != 0) {
    if (errno == EPROTO) {
      std::fprintf(stderr, "netvar: %s: not a network variable; left alone\n", shown(name).c_str());
      return 1;
    }
    return fail(name, errno);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, kUsage);
  std::vector<const char*> args(argv + 1, argv + argc);
  if (args.empty()) usage("no command");
  std::string cmd = args[0];
  args.erase(args.begin());
  const std::string wrong = cmd + ": wrong number of arguments";
  if (cmd == "list") {
    if (!args.empty()) usage(wrong);
    return cmd_list();
  }
  if (cmd == "get") {
    if (args.size() < 1 || args.size() > 2) usage(wrong);
    return cmd_get(args[0], args.size() == 2 ? args[1] : nullptr);
  }
  if (cmd == "set") {
    const char* type = nullptr;
    // -t is recognised only directly after set. Erasing it with its value leaves NAME [INDEX]
    // VALUE, so the positions below hold either way.
    if (!args.empty() && std::strcmp(args[0], "-t") == 0) {
      if (args.size() < 2) usage("-t needs a value");
      type = args[1];
      args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 2 || args.size() > 3) usage(wrong);
    // VALUE is last in both forms: "set x 5" writes 5 at index 0, "set x 2 5" writes 5 at index 2.
    return cmd_set(type, args[0], args.size() == 3 ? args[1] : nullptr, args.back());
  }
  if (cmd == "rm") {
    if (args.size() != 1) usage(wrong);
    return cmd_rm(args[0]);
  }
  usage("unknown command " + cmd);
}
