// The Varlink package: one assign and one read command per type of network
// variable (libHarlix), `NetVarassignNet<T>` and `NetVarreadNet<T>`.  Each
// passes the library's status back to the script unchanged: assign answers
// "%d" of it, read answers it followed by the value.
//
//   NetVarassignNet<T> name value | name index count value
//   NetVarreadNet<T>   name       | name index count
//
// A read command fills one value, so a scalar read takes a count of at most
// 1, a text read at most 16 texts (its 16384-character buffer) and a block
// read at most 8192 bytes; larger counts, like other argument counts, fail
// with neither result nor message.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harlix.h"
#include "tclhw.h"

namespace {

constexpr int kStringBuffer = 16384;
constexpr int kBlockBuffer = 8192;

// "%i" (decimal, 0x hexadecimal, leading-0 octal); no number gives 0.
int scan_int(const char* word) {
  int v = 0;
  std::sscanf(word, "%i", &v);
  return v;
}

// Where a command's name, index and count words are.
struct Target {
  const char* name;
  int index = 0;
  int count = 1;
};

// The words of an assign command: (name value) or (name index count value).
bool assign_words(int argc, const char* argv[], Target& t, const char*& value) {
  if (argc == 3) {
    t.name = argv[1];
    value = argv[2];
    return true;
  }
  if (argc == 5) {
    t.name = argv[1];
    t.index = scan_int(argv[2]);
    t.count = scan_int(argv[3]);
    value = argv[4];
    return true;
  }
  return false;
}

// The words of a read command: (name) or (name index count).
bool read_words(int argc, const char* argv[], Target& t) {
  if (argc == 2) {
    t.name = argv[1];
    return true;
  }
  if (argc == 4) {
    t.name = argv[1];
    t.index = scan_int(argv[2]);
    t.count = scan_int(argv[3]);
    return true;
  }
  return false;
}

// How one scalar type is read from the script and printed back.
template <class T>
struct Scalar;

#define VARLINK_SCALAR(T, Scanned, scan_format, answer_format)          \
  template <>                                                           \
  struct Scalar<T> {                                                    \
    static T scan(const char* word) {                                   \
      Scanned v{};                                                      \
      std::sscanf(word, scan_format, &v);                               \
      return static_cast<T>(v);                                         \
    }                                                                   \
    static int answer(Tcl_Interp* interp, int rc, T v) {                \
      return tclhw::answer(interp, answer_format, rc, v);               \
    }                                                                   \
  };

VARLINK_SCALAR(char, int, "%i", "%d %d")
VARLINK_SCALAR(unsigned char, int, "%i", "%d 0x%x")
VARLINK_SCALAR(int, int, "%i", "%d %d")
VARLINK_SCALAR(unsigned int, int, "%i", "%d 0x%x")
VARLINK_SCALAR(short, int, "%i", "%d %d")
VARLINK_SCALAR(unsigned short, int, "%i", "%d %d")
VARLINK_SCALAR(long, long, "%li", "%d %ld")
VARLINK_SCALAR(unsigned long, long, "%li", "%d 0x%lx")
VARLINK_SCALAR(float, float, "%f", "%d %f")
VARLINK_SCALAR(double, double, "%lf", "%d %lf")

#undef VARLINK_SCALAR

template <class T>
int assign_scalar(int (*assign)(const char*, int, int, T), Tcl_Interp* interp, int argc,
                  const char* argv[]) {
  Target t;
  const char* value;
  if (!assign_words(argc, argv, t, value)) return tclhw::fail_bare(interp);
  return tclhw::answer(interp, "%d", assign(t.name, t.index, t.count, Scalar<T>::scan(value)));
}

template <class T>
int read_scalar(int (*read)(const char*, int, int, T*), Tcl_Interp* interp, int argc,
                const char* argv[]) {
  Target t;
  if (!read_words(argc, argv, t) || t.count > 1) return tclhw::fail_bare(interp);
  T value{};
  const int rc = read(t.name, t.index, t.count, &value);
  return Scalar<T>::answer(interp, rc, value);
}

}  // namespace

extern "C" {

#define VARLINK_COMMANDS(Name, T)                                                   \
  int assignNet##Name##_Cmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) { \
    return assign_scalar<T>(assignNet##Name, interp, argc, argv);                   \
  }                                                                                 \
  int readNet##Name##_Cmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {   \
    return read_scalar<T>(readNet##Name, interp, argc, argv);                       \
  }

VARLINK_COMMANDS(Char, char)
VARLINK_COMMANDS(UChar, unsigned char)
VARLINK_COMMANDS(Int, int)
VARLINK_COMMANDS(UInt, unsigned int)
VARLINK_COMMANDS(Short, short)
VARLINK_COMMANDS(UShort, unsigned short)
VARLINK_COMMANDS(Long, long)
VARLINK_COMMANDS(ULong, unsigned long)
VARLINK_COMMANDS(Float, float)
VARLINK_COMMANDS(Double, double)

#undef VARLINK_COMMANDS

int assignNetString_Cmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Target t;
  const char* value;
  if (!assign_words(argc, argv, t, value)) return tclhw::fail_bare(interp);
  return tclhw::answer(interp, "%d", assignNetString(t.name, t.index, t.count, value));
}

int readNetString_Cmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Target t;
  // Text i of the count lands at i * NETVAR_STRING_SIZE of the buffer.
  if (!read_words(argc, argv, t) || t.count > kStringBuffer / NETVAR_STRING_SIZE)
    return tclhw::fail_bare(interp);
  std::vector<char> buffer(kStringBuffer + 1, '\0');
  const int rc = readNetString(t.name, t.index, t.count, buffer.data());
  return tclhw::answer(interp, "%d %s", rc, buffer.data());
}

// The fill value is the first character of the value word.
int assignNetBlock_Cmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Target t;
  const char* value;
  if (!assign_words(argc, argv, t, value)) return tclhw::fail_bare(interp);
  const int fill = static_cast<unsigned char>(value[0]);
  return tclhw::answer(interp, "%d", assignNetBlock(t.name, t.index, t.count, fill));
}

// Status 0: the bytes as (count + 3) / 4 words "0x%08x " in host order
// (bytes past the count read 0); another status: the buffer as text.
int readNetBlock_Cmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Target t;
  if (!read_words(argc, argv, t) || t.count > kBlockBuffer) return tclhw::fail_bare(interp);
  std::vector<unsigned char> buffer(kBlockBuffer + 1, 0);
  const int rc = readNetBlock(t.name, t.index, t.count, buffer.data());
  tclhw::Answer answer;
  if (rc != 0) {
    answer.printf("%d %s", rc, reinterpret_cast<const char*>(buffer.data()));
    return answer.done(interp);
  }
  answer.printf("%d ", rc);
  for (int w = 0; w < (t.count + 3) / 4; ++w) {
    uint32_t word;
    std::memcpy(&word, buffer.data() + 4 * w, 4);
    answer.printf("0x%08x ", word);
  }
  return answer.done(interp);
}

}  // extern "C"

namespace {

#define VARLINK_PAIR(Name) \
  {"NetVarassignNet" #Name, assignNet##Name##_Cmd}, {"NetVarreadNet" #Name, readNet##Name##_Cmd}

constexpr tclhw::Command kCommands[] = {
    VARLINK_PAIR(Char),  VARLINK_PAIR(UChar), VARLINK_PAIR(Int),    VARLINK_PAIR(UInt),
    VARLINK_PAIR(Short), VARLINK_PAIR(UShort), VARLINK_PAIR(Long),  VARLINK_PAIR(ULong),
    VARLINK_PAIR(Float), VARLINK_PAIR(Double), VARLINK_PAIR(String), VARLINK_PAIR(Block),
};

#undef VARLINK_PAIR

tclhw::Package package{"Varlink", nullptr, kCommands, nullptr};

}  // namespace

extern "C" int Varlink_Init(Tcl_Interp* interp) { return tclhw::load(interp, package); }
