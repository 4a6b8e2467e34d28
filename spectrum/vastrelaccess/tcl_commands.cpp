// The Tcl face of the spectrum access package: Vastrelaccess_Init and the
// sixteen ::Spectrum:: commands.  Each command checks its word count, parses
// its words into a fresh parameter set, calls one SAS function and turns the
// outcome into the result: empty, a list of numbers, a list of one base64
// text, or on failure the status word as "0x%x".
#include <tcl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korbast.h"
#include "mem_ops.h"
#include "memstore.h"
#include "rle.h"
#include "vastrelaccess.h"

namespace {

// Longest spectrum name a command takes.
constexpr size_t kMaxName = 127;
// Status words of refusals made before the SAS layer is called.
constexpr int32_t kNameRefused = 0x30000 + SAS_PATHNAME_INVALID;
constexpr int32_t kBadParameter = 0x30000 + SAS_PARAMETER_INVALID;
constexpr int32_t kNoMemory = 0x30000 + SAS_DATA_ACCESS_ERROR;
// Largest read: its base64 text (also of the run-length coded form, which
// may be 1/256 longer) must stay within a Tcl value's length.
constexpr uint64_t kMaxReadBytes = 1500000000;

int element_size(int32_t type) { return type >= 0 && type <= 6 ? sasTypeSize[type] : 0; }

// The parameter set of one command, at its defaults.
struct Params {
  std::string sname;
  int32_t sbase = 0;
  int32_t sbase2 = 0;
  int32_t scompression0 = 1;
  int32_t scompression1 = 1;
  int32_t srange = 8192;
  int32_t srange2 = 0;
  int32_t slayout = AT_MATRIX;
  int32_t stype = TYPE_32_BIT_SIGNED;
  int32_t sendian = -1;
  int32_t stemp = 0;
};

// One command's context: its interpreter, result list and return code.
class Frame {
 public:
  explicit Frame(Tcl_Interp* interp) : interp_(interp) {}
  ~Frame() {
    if (res_) Tcl_DecrRefCount(res_);
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Tcl_Interp* interp() const { return interp_; }

  int usage(const char* text) {
    Tcl_SetObjResult(interp_, Tcl_NewStringObj(text, -1));
    return TCL_ERROR;
  }
  // Non-zero: the status word in hexadecimal, TCL_ERROR; zero: TCL_OK.
  int status(int32_t status) {
    if (status == 0) return TCL_OK;
    char errorbuf[32];
    snprintf(errorbuf, sizeof errorbuf, "0x%x", static_cast<unsigned>(status));
    Tcl_SetObjResult(interp_, Tcl_NewStringObj(errorbuf, -1));
    return TCL_ERROR;
  }
  void start_list() {
    res_ = Tcl_NewObj();
    Tcl_IncrRefCount(res_);
  }
  void append(Tcl_Obj* element) { Tcl_ListObjAppendElement(nullptr, res_, element); }
  void value(long long v) { append(Tcl_NewWideIntObj(v)); }
  void string(const char* text) { append(Tcl_NewStringObj(text, -1)); }
  // The result list becomes the interpreter result.
  int closing() {
    Tcl_SetObjResult(interp_, res_ ? res_ : Tcl_NewObj());
    return TCL_OK;
  }

  // Word parsing; a word that does not parse leaves the interpreter's
  // message as the result.
  bool integer(Tcl_Obj* word, int32_t* out) {
    int v = 0;
    if (Tcl_GetIntFromObj(interp_, word, &v) != TCL_OK) return false;
    *out = v;
    return true;
  }
  bool name(Tcl_Obj* word, Params& p) {
    int length = 0;
    const char* text = Tcl_GetStringFromObj(word, &length);
    if (static_cast<size_t>(length) > kMaxName) return false;
    p.sname.assign(text, static_cast<size_t>(length));
    return true;
  }

 private:
  Tcl_Interp* interp_;
  Tcl_Obj* res_ = nullptr;
};

// ---- encodings ------------------------------------------------------------------

void returnbase64data(Frame& f, const uint8_t* bytes, size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four characters per group of three bytes, the last group padded.
  std::string text((length + 2) / 3 * 4, '=');
  char* out = text.data();
  size_t i = 0;
  for (; i + 3 <= length; i += 3, out += 4) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out[0] = alphabet[v >> 18];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = alphabet[(v >> 6) & 63];
    out[3] = alphabet[v & 63];
  }
  if (i < length) {
    const bool two = length - i == 2;
    const uint32_t v = uint32_t{bytes[i]} << 16 | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
    out[0] = alphabet[v >> 18];
    out[1] = alphabet[(v >> 12) & 63];
    if (two) out[2] = alphabet[(v >> 6) & 63];
  }
  f.append(Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
}

template <class T>
T element(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

void returntextdata(Frame& f, const uint8_t* bytes, size_t count, int32_t type) {
  for (size_t i = 0; i < count; ++i) {
    switch (type) {
      case TYPE_8_BIT_UNSIGNED: f.value(bytes[i]); break;
      case TYPE_8_BIT_SIGNED: f.value(static_cast<int8_t>(bytes[i])); break;
      case TYPE_16_BIT_UNSIGNED: f.value(element<uint16_t>(bytes + 2 * i)); break;
      case TYPE_16_BIT_SIGNED: f.value(element<int16_t>(bytes + 2 * i)); break;
      case TYPE_32_BIT_UNSIGNED: f.value(element<uint32_t>(bytes + 4 * i)); break;
      case TYPE_32_BIT_FLOAT: {
        char text[32];
        snprintf(text, sizeof text, "%g", static_cast<double>(element<float>(bytes + 4 * i)));
        f.string(text);
        break;
      }
      default: f.value(element<int32_t>(bytes + 4 * i)); break;
    }
  }
}

// ---- shared steps ---------------------------------------------------------------

// The default compression becomes {first, second, 1, 1, 1, 1, 1, 1}.
void doCompressions(int32_t first, int32_t second) {
  const int32_t factors[8] = {first, second, 0, 0, 0, 0, 0, 0};
  SASsetDefaultCompression(factors);
}

int cells_of(int32_t compression) { return compression < 2 ? 1 : compression; }

// A range as a count of cells for buffer sizes (formed in 64 bits); a
// negative range sizes nothing and the window check refuses it.
uint64_t extent(int32_t range) { return range > 0 ? static_cast<uint64_t>(range) : 0; }

enum class ReadForm { Raw, Coded, Text };

// The reads: Read1DR, Read1D, Read1DText (dims 1), Read2D, Read2DText (2).
int read_command(Frame& f, int dims, ReadForm form, int objc, Tcl_Obj* const objv[], const char* usage) {
  const bool ok_count = dims == 1 ? objc >= 4 && objc <= 6 : objc == 6 || objc == 8 || objc == 9;
  if (!ok_count) return f.usage(usage);
  f.start_list();
  Params p;
  if (!f.name(objv[1], p)) return f.status(kNameRefused);
  if (!f.integer(objv[2], &p.sbase) || !f.integer(objv[3], &p.srange)) return TCL_ERROR;
  if (dims == 2 && (!f.integer(objv[4], &p.sbase2) || !f.integer(objv[5], &p.srange2))) return TCL_ERROR;
  const int compression_word = dims == 1 ? 4 : 6;
  const int type_word = dims == 1 ? 5 : 8;
  if (objc > compression_word) {
    if (!f.integer(objv[compression_word], &p.scompression0)) return TCL_ERROR;
    if (dims == 2 && !f.integer(objv[compression_word + 1], &p.scompression1)) return TCL_ERROR;
    doCompressions(p.scompression0, p.scompression1);
  }
  if (objc > type_word && !f.integer(objv[type_word], &p.stype)) return TCL_ERROR;

  // A buffer for every cell of the window, zero-filled; sizes in 64 bits.
  const uint64_t size = static_cast<uint64_t>(element_size(p.stype));
  const uint64_t r1 = extent(p.srange), r2 = dims == 2 ? extent(p.srange2) : 1;
  const uint64_t bytes = r1 * r2 * size;
  if (bytes > kMaxReadBytes) return f.status(kBadParameter);
  std::vector<uint8_t> scounts;
  try {
    scounts.assign(static_cast<size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    return f.status(kNoMemory);
  }
  uint32_t delivered = 0;
  const int rc = dims == 1 ? SASread1dSpectrum(p.sname.c_str(), p.sbase, p.srange, scounts.data(), p.stype,
                                               static_cast<uint32_t>(bytes), &delivered)
                           : SASread2dSpectrum(p.sname.c_str(), p.sbase, p.srange, p.sbase2, p.srange2,
                                               scounts.data(), p.stype, static_cast<uint32_t>(bytes), &delivered);
  if (rc != 0) return f.status(SOAPerrno);

  // Only the cells the read produced are returned.
  uint64_t n = dims == 1 ? r1 / cells_of(p.scompression0)
                         : (r1 / cells_of(p.scompression0)) * (r2 / cells_of(p.scompression1));
  if (delivered < n) n = delivered;
  const size_t nbytes = static_cast<size_t>(n * size);
  switch (form) {
    case ReadForm::Raw: returnbase64data(f, scounts.data(), nbytes); break;
    case ReadForm::Coded: {
      std::vector<uint8_t> sccounts((uint64_t{nbytes} * 104 + 50) / 100 + 384);
      const uint32_t coded = RLE_Compress(scounts.data(), sccounts.data(), static_cast<uint32_t>(nbytes));
      returnbase64data(f, sccounts.data(), coded);
      break;
    }
    case ReadForm::Text: returntextdata(f, scounts.data(), static_cast<size_t>(n), p.stype); break;
  }
  return f.closing();
}

// The writes: Write1D (dims 1) and Write2D (dims 2).
int write_command(Frame& f, int dims, int objc, Tcl_Obj* const objv[], const char* usage) {
  if (objc != (dims == 1 ? 7 : 9)) return f.usage(usage);
  Params p;
  if (!f.name(objv[1], p)) return f.status(kNameRefused);
  if (!f.integer(objv[2], &p.sbase) || !f.integer(objv[3], &p.srange)) return TCL_ERROR;
  if (dims == 2 && (!f.integer(objv[4], &p.sbase2) || !f.integer(objv[5], &p.srange2))) return TCL_ERROR;
  const int counts_word = dims == 1 ? 4 : 6;
  int length = 0;
  const unsigned char* counts = Tcl_GetByteArrayFromObj(objv[counts_word], &length);
  if (!f.integer(objv[counts_word + 1], &p.stype) || !f.integer(objv[counts_word + 2], &p.sendian))
    return TCL_ERROR;
  p.sendian = p.sendian == 0 ? 0 : 1;
  // 0: the counts are in host byte order; 1: in the other order.  Bit 8 of
  // the type word marks little-endian counts.
  constexpr bool kHostLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  const bool little = kHostLittle ? p.sendian == 0 : p.sendian == 1;
  const int32_t type_word = p.stype | (little ? 0x100 : 0);

  // The window's values must all be there; they are copied, since a write
  // may byte-reverse them and the Tcl value must stay as it is.
  const uint64_t r2 = dims == 2 ? extent(p.srange2) : 1;
  const uint64_t needed = extent(p.srange) * r2 * static_cast<uint64_t>(element_size(p.stype));
  if (needed > static_cast<uint64_t>(length)) return f.status(kBadParameter);
  std::vector<uint8_t> scounts(counts, counts + needed);
  const int rc = dims == 1 ? SASwrite1dSpectrum(p.sname.c_str(), p.sbase, p.srange, scounts.data(), type_word,
                                                static_cast<uint32_t>(needed))
                           : SASwrite2dSpectrum(p.sname.c_str(), p.sbase, p.srange, p.sbase2, p.srange2,
                                                scounts.data(), type_word, static_cast<uint32_t>(needed));
  return f.status(rc == 0 ? 0 : SOAPerrno);
}

// ---- the commands ---------------------------------------------------------------

#define COMMAND(name) int name(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[])

COMMAND(Debug) {
  Frame f(interp);
  if (objc != 1 && objc != 2) return f.usage("wrong # args: should be \"Debug ?flags?\"");
  if (objc == 1) {
    f.start_list();
    f.value(SASgetSpectrumDebug());
    return f.closing();
  }
  Params p;
  if (!f.integer(objv[1], &p.stemp)) return TCL_ERROR;
  return f.status(SASsetSpectrumDebug(p.stemp) == 0 ? 0 : SOAPerrno);
}

COMMAND(Logging) {
  Frame f(interp);
  if (objc != 1 && objc != 2) return f.usage("wrong # args: should be \"Logging ?value?\"");
  if (objc == 1) {
    f.start_list();
    f.value(SASgetSpectrumLogging());
    return f.closing();
  }
  Params p;
  if (!f.integer(objv[1], &p.stemp)) return TCL_ERROR;
  return f.status(SASsetSpectrumLogging(p.stemp) == 0 ? 0 : SOAPerrno);
}

COMMAND(New1D) {
  Frame f(interp);
  if (objc != 4 && objc != 5) return f.usage("wrong # args: should be \"New1D name base range [type]\"");
  Params p;
  if (!f.name(objv[1], p)) return f.status(kNameRefused);
  if (!f.integer(objv[2], &p.sbase) || !f.integer(objv[3], &p.srange)) return TCL_ERROR;
  if (objc == 5 && !f.integer(objv[4], &p.stype)) return TCL_ERROR;
  const int rc = SAScreate1dSpectrum(p.sname.c_str(), p.sbase, p.srange, p.slayout, p.stype);
  return f.status(rc == 0 ? 0 : SOAPerrno);
}

COMMAND(New2D) {
  Frame f(interp);
  if (objc != 6 && objc != 7)
    return f.usage("wrong # args: should be \"New2D name base1 range1 base2 range2 [type]\"");
  Params p;
  if (!f.name(objv[1], p)) return f.status(kNameRefused);
  if (!f.integer(objv[2], &p.sbase) || !f.integer(objv[3], &p.srange) || !f.integer(objv[4], &p.sbase2) ||
      !f.integer(objv[5], &p.srange2))
    return TCL_ERROR;
  if (objc == 7 && !f.integer(objv[6], &p.stype)) return TCL_ERROR;
  const int rc = SAScreate2dSpectrum(p.sname.c_str(), p.sbase, p.srange, p.sbase2, p.srange2, p.slayout, p.stype);
  return f.status(rc == 0 ? 0 : SOAPerrno);
}

COMMAND(Delete) {
  Frame f(interp);
  if (objc != 2) return f.usage("wrong # args: should be \"Delete name\"");
  Params p;
  if (!f.name(objv[1], p)) return f.status(kNameRefused);
  return f.status(SASdeleteSpectrum(p.sname.c_str()) == 0 ? 0 : SOAPerrno);
}

COMMAND(Zero) {
  Frame f(interp);
  if (objc != 2) return f.usage("wrong # args: should be \"Zero name\"");
  Params p;
  if (!f.name(objv[1], p)) return f.status(kNameRefused);
  return f.status(SASzeroSpectrum(p.sname.c_str()) == 0 ? 0 : SOAPerrno);
}

COMMAND(Endianness) {
  Frame f(interp);
  if (objc != 2) return f.usage("wrong # args: should be \"Endianness name\"");
  f.start_list();
  Params p;
  if (!f.name(objv[1], p)) return f.status(kNameRefused);
  if (SASinquireEndianness(p.sname.c_str(), &p.sendian) != 0) return f.status(SOAPerrno);
  f.value(p.sendian);
  return f.closing();
}

COMMAND(Read1DR) {
  Frame f(interp);
  return read_command(f, 1, ReadForm::Coded, objc, objv,
                      "wrong # args: should be \"Read1DR name base range [compression] [type]\"");
}

COMMAND(Read1D) {
  Frame f(interp);
  return read_command(f, 1, ReadForm::Raw, objc, objv,
                      "wrong # args: should be \"Read1D name base range [compression] [type]\"");
}

COMMAND(Read1DText) {
  Frame f(interp);
  return read_command(f, 1, ReadForm::Text, objc, objv,
                      "wrong # args: should be \"Read1DText name base range [compression] [type]\"");
}

COMMAND(Read2D) {
  Frame f(interp);
  return read_command(
      f, 2, ReadForm::Raw, objc, objv,
      "wrong # args: should be \"Read2D name base1 range1 base2 range2 [compression1 compression2] [type]\"");
}

COMMAND(Read2DText) {
  Frame f(interp);
  return read_command(
      f, 2, ReadForm::Text, objc, objv,
      "wrong # args: should be \"Read2DText name base1 range1 base2 range2 [compression1 compression2] [type]\"");
}

COMMAND(Write1D) {
  Frame f(interp);
  return write_command(f, 1, objc, objv, "wrong # args: should be \"Write1D name base range counts type endian\"");
}

COMMAND(Write2D) {
  Frame f(interp);
  return write_command(f, 2, objc, objv,
                       "wrong # args: should be \"Write2D name base1 range1 base2 range2 counts type endian\"");
}

COMMAND(Compressions) {
  Frame f(interp);
  if (objc != 3) return f.usage("wrong # args: should be \"Compressions compression1 compression2\"");
  int32_t first = 0, second = 0;
  if (!f.integer(objv[1], &first) || !f.integer(objv[2], &second)) return TCL_ERROR;
  doCompressions(first, second);
  return f.status(0);
}

COMMAND(Error) {
  Frame f(interp);
  if (objc != 2) return f.usage("wrong # args: should be \"Error error_number\"");
  f.start_list();
  int32_t number = 0;
  if (!f.integer(objv[1], &number)) return TCL_ERROR;
  f.string(SASerrorMessage(number));
  return f.closing();
}

#undef COMMAND

struct CommandEntry {
  const char* name;
  Tcl_ObjCmdProc* proc;
};

const CommandEntry kCommands[] = {
    {"::Spectrum::Debug", Debug},         {"::Spectrum::Logging", Logging},
    {"::Spectrum::New1D", New1D},         {"::Spectrum::New2D", New2D},
    {"::Spectrum::Delete", Delete},       {"::Spectrum::Zero", Zero},
    {"::Spectrum::Endianness", Endianness}, {"::Spectrum::Read1DR", Read1DR},
    {"::Spectrum::Read1D", Read1D},       {"::Spectrum::Read1DText", Read1DText},
    {"::Spectrum::Read2D", Read2D},       {"::Spectrum::Read2DText", Read2DText},
    {"::Spectrum::Write1D", Write1D},     {"::Spectrum::Write2D", Write2D},
    {"::Spectrum::Compressions", Compressions}, {"::Spectrum::Error", Error},
};

// The spectra, their count objects and the directory go when the process
// leaves Tcl, so that nothing is left behind in shared memory.
void release_store(ClientData) {
  std::vector<std::string> names;
  for (SPEC_LIST_ENTRY* e = sasGetSpecList()->next; e; e = e->next) names.emplace_back(e->name);
  for (const std::string& name : names) soapDeleteSpectrum(name.c_str());
  closeVastrel();
}

}  // namespace

extern "C" int Vastrelaccess_Init(Tcl_Interp* interp) {
  if (!Tcl_InitStubs(interp, "8.0", 0)) return TCL_ERROR;
  Tcl_PkgRequire(interp, "Tcl", "8.5", 0);

  // The store's directory (port 0) has one owner per host: a second
  // process refuses to load instead of taking over the first one's spectra.
  static bool attached = false;
  if (!attached) {
    memSetStoreOwner(MEM_STORE_PACKAGE, 0);
    const int32_t logging = sasLogging;
    sasLogging = 1;  // the store then keeps its failure text as errmsg
    const char* before = errmsg;
    const int rc = initVastrel();
    sasLogging = logging;
    if (rc != 0) {
      std::string text = "VastrelAccess: cannot attach the spectrum directory of port 0";
      if (errmsg && errmsg != before && *errmsg) text += std::string(": ") + errmsg;
      Tcl_SetObjResult(interp, Tcl_NewStringObj(text.c_str(), -1));
      return TCL_ERROR;
    }
    Tcl_CreateExitHandler(release_store, nullptr);
    attached = true;
  }

  if (Tcl_PkgProvide(interp, "VastrelAccess", "1.0") != TCL_OK) return TCL_ERROR;
  for (const CommandEntry& c : kCommands) Tcl_CreateObjCommand(interp, c.name, c.proc, nullptr, nullptr);
  return TCL_OK;
}
