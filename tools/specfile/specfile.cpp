// specfile: makes, dumps and edits disc spectrum files.
//
//   specfile create FILE [options]     make a spectrum file
//   specfile dump FILE                 print the header dump
//   specfile text FILE TYPE NUMBER     print one text
//   specfile set-text FILE TYPE NUMBER TEXT   store a text ("" removes it)
//   specfile counts FILE ARRAY         print the counts of an array
//   specfile set-counts FILE ARRAY zero|seed N|values V...
//   specfile reverse FILE              byte-reverse the whole file
//   specfile window FILE ARRAY --base B,.. --range R,.. [--type T] [--size S,..]
//                                      read a window through the window engine,
//                                      converted to type T, down-sampled by S
//   specfile set-window FILE ARRAY --base B,.. --range R,.. [--type T] V...
//                                      write values of type T into a window
//
// Files in the other byte order are dumped, read and edited like native
// ones; edits keep their byte order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "korbast.h"
#include "plosk_cli.h"
#include "window.h"
#include "trusted_files.h"

using plosk::spectrum::kBlockSize;
using plosk::spectrum::kHeaderSize;
using plosk::spectrum::kSpectrumMagic;
using plosk::spectrum::kSpectrumMagicSwapped;
using plosk::spectrum::kUnset;

namespace {

// Makes, prints and edits spectrum files, mostly on a copy of the whole file in memory. Readers
// work on native_image(), which reverses a foreign file in memory only. Editors run inside
// edit_native(), which reverses the file on disc, lets the edit reread it by path and then
// reverses it back. Access to counts goes through array_place(), which checks an array's position
// against the header and the image before fill_counts() or the window engine touches it. Failures
// of files or data end in die() with status 1, while command-line mistakes go to the usage
// refusals with 2.
const char* const kUsage =
    "usage: specfile create FILE [--name N] [--version V] [--dim D] [--base B,..] [--range R,..]\n"
    "                       [--type T] [--layout L] [--type2 T] [--layout2 L] [--no-counts]\n"
    "                       [--seed N] [--text TYPE:NUMBER=TEXT]... [--foreign]\n"
    "       specfile dump FILE\n"
    "       specfile text FILE TYPE NUMBER\n"
    "       specfile set-text FILE TYPE NUMBER TEXT\n"
    "       specfile counts FILE ARRAY\n"
    "       specfile set-counts FILE ARRAY zero|seed N|values V...\n"
    "       specfile reverse FILE\n"
    "       specfile window FILE ARRAY --base B,.. --range R,.. [--type T] [--size S,..]\n"
    "       specfile set-window FILE ARRAY --base B,.. --range R,.. [--type T] VALUE...\n"
    "TYPE: info, annotation, calibration, efficiency (or 0-3)\n";

[[noreturn]] void die(const std::string& text) {
  fprintf(stderr, "specfile: %s\n", text.c_str());
  exit(1);
}

// A command line that is not understood: what is wrong, then the usage.
[[noreturn]] void usage(const std::string& what) { plosk::cli::refuse(2, "%s", what.c_str()); }

[[noreturn]] void bad_value(const char* what, const std::string& text, const char* why) {
  plosk::cli::bad_value(2, what, text.c_str(), why);
}

// Base 0 lets strtoll read 0x10 as 16 and 010 as 8. errno is cleared first because strtoll sets it
// on overflow but does not reset it; empty text and trailing characters are refused as well.
long long number(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end || errno) bad_value(what, text, "not a number");
  return v;
}

// Accepts -1 besides the unsigned range and returns it as 0xFFFFFFFF, the pattern that create()
// leaves in header words that are not set.
uint32_t word(const std::string& text, const char* what) {
  long long v = number(text, what);
  if (v < -1 || v > UINT32_MAX) bad_value(what, text, "not a 32-bit word");
  return static_cast<uint32_t>(v);
}

// An empty item is refused by word(), so "1,,2" and a trailing comma both end the program. The
// result therefore has at least one value.
std::vector<uint32_t> words(const std::string& text, const char* what) {
  std::vector<uint32_t> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(word(text.substr(start, comma - start), what));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Accepts a name or its number. The order of the names has to match the slots table in
// text_of_image(), which the result indexes.
int string_type(const std::string& text) {
  static const char* const names[] = {"info", "annotation", "calibration", "efficiency"};
  for (int i = 0; i < 4; ++i)
    if (text == names[i] || text == std::to_string(i)) return i;
  if (text == "information") return 0;
  die("bad text type: " + text);
}

// An empty file gives an empty vector, so a caller has to check the size before it looks at the
// header.
std::vector<uint8_t> read_whole(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) die(path + ": " + strerror(errno));
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  return data;
}

// Rewrites an existing file of the same size in place, so that a server
// that has it mapped sees the change.
void rewrite_in_place(const std::string& path, const std::vector<uint8_t>& data) {
  // Opened without O_CREAT or O_TRUNC: the file must exist, and a process that has it mapped does
  // not see it shrink to nothing in between.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) die(path + ": " + strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    // pwrite may store only part of the data, so the loop goes on from `done` until all of it is
    // written; an interrupted call is simply repeated.
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close() may change errno, so the cause of the failed write is saved first.
      int err = errno;
      close(fd);
      die(path + ": " + strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) < 0) die(path + ": " + strerror(errno));
}

// Used by create only. The rename puts a new file under the path, so a process that has the old
// one mapped goes on seeing the old contents; edits use rewrite_in_place() for that reason.
void write_whole(const std::string& path, const std::vector<uint8_t>& data) {
  // Written to a new file and renamed, so a failure leaves the old one.
  std::string why;
  if (!plosk::files::replace_file(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0644,
                                  why))
    die(why);
}

// Reads the magic in this host's order, so a file of the other order yields kSpectrumMagicSwapped.
// Files shorter than a header end the program here, which its callers rely on before they use the
// header.
uint32_t magic_of(const std::string& path) {
  std::vector<uint8_t> data = read_whole(path);
  if (data.size() < kHeaderSize) die(path + ": not a spectrum (shorter than 512 bytes)");
  uint32_t magic;
  memcpy(&magic, data.data(), 4);
  return magic;
}

// The reversal happens in memory, so an image that is refused leaves the file as it was. The size
// stays the same, as rewrite_in_place() expects.
void reverse_file(const std::string& path) {
  std::vector<uint8_t> data = read_whole(path);
  if (!korbast::reverse_spectrum_image(data.data(), data.size()))
    die(path + ": not a spectrum, or its header does not fit the file");
  rewrite_in_place(path, data);
}

// Runs `edit` on the file in native byte order, restoring a foreign order
// afterwards.
template <class Edit>
void edit_native(const std::string& path, Edit edit) {
  // The order is noted before the first reversal, because afterwards the file carries the native
  // magic and nothing in it tells that it was foreign.
  const uint32_t magic = magic_of(path);
  if (magic != kSpectrumMagic && magic != kSpectrumMagicSwapped) die(path + ": not a spectrum (magic)");
  const bool foreign = magic == kSpectrumMagicSwapped;
  if (foreign) reverse_file(path);
  // `edit` has to read and write the file by its path. An image loaded before this point would
  // still hold the foreign byte order.
  edit();
  if (foreign) reverse_file(path);
}

// A native copy of the file's bytes (reversed when the file is foreign).
std::vector<uint8_t> native_image(const std::string& path, bool* foreign) {
  std::vector<uint8_t> data = read_whole(path);
  if (data.size() < kHeaderSize) die(path + ": not a spectrum (shorter than 512 bytes)");
  uint32_t magic;
  memcpy(&magic, data.data(), 4);
  *foreign = magic == kSpectrumMagicSwapped;
  // Only the copy is reversed, so the commands that read leave the file on disc alone.
  if (*foreign && !korbast::reverse_spectrum_image(data.data(), data.size()))
    die(path + ": header does not fit the file");
  return data;
}

// One descriptor is allocated on the first call, kept for the life of the process and set again
// before each parse. A path or file the library refuses ends the program with the library's
// message.
SAS_DESC* open_spectrum(const std::string& path) {
  static SAS_DESC* desc = sasAllocDesc();
  sasSetDesc(desc);
  SAS_DESC* d = sasParsePathname(path.c_str());
  if (!d || !sasGetSpectrum(d)) die(path + ": " + errmsg);
  return d;
}

// Deterministic counts: a 32-bit xorshift sequence from the seed, each value
// cut to the element type (floats: the value modulo 1000000, divided by 4).
struct Generator {
  uint32_t state;
  // A state of 0 would stay 0 under shifts and exclusive-ors, so seed 0 is replaced by a fixed
  // constant.
  explicit Generator(uint32_t seed) : state(seed ? seed : 0x9E3779B9u) {}
  // Changes the state and returns it, so the values depend only on the seed and the number of
  // calls. From seed 1 the first shift gives 8193, the second changes nothing and the third gives
  // 270369.
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// Stores the low bits of value in native order, so 270369 (0x42021) becomes 33 in 8 bits and 8225
// in 16. The memcpy calls allow p to have any alignment.
void put_element(uint8_t* p, uint32_t type, uint32_t value) {
  switch (type) {
    case TYPE_8_BIT_UNSIGNED:
    case TYPE_8_BIT_SIGNED: *p = static_cast<uint8_t>(value); break;
    case TYPE_16_BIT_UNSIGNED:
    case TYPE_16_BIT_SIGNED: {
      uint16_t v = static_cast<uint16_t>(value);
      memcpy(p, &v, 2);
      break;
    }
    case TYPE_32_BIT_FLOAT: {
      // Here value is a generated number, not the bits of a float: 270369 gives 67592.25. The
      // result stays below 250000 in steps of a quarter, which a float holds exactly.
      float f = static_cast<float>(value % 1000000u) / 4.0f;
      memcpy(p, &f, 4);
      break;
    }
    default: memcpy(p, &value, 4); break;
  }
}

// The reverse of put_element() for printing. Types it does not know are shown as 32-bit unsigned,
// which matches the 4-byte element size the callers choose for them.
std::string show_element(const uint8_t* p, uint32_t type) {
  char text[64];
  switch (type) {
    case TYPE_8_BIT_UNSIGNED: snprintf(text, sizeof text, "%u", *p); break;
    case TYPE_8_BIT_SIGNED: snprintf(text, sizeof text, "%d", static_cast<int8_t>(*p)); break;
    case TYPE_16_BIT_UNSIGNED: {
      uint16_t v;
      memcpy(&v, p, 2);
      snprintf(text, sizeof text, "%u", v);
      break;
    }
    case TYPE_16_BIT_SIGNED: {
      int16_t v;
      memcpy(&v, p, 2);
      snprintf(text, sizeof text, "%d", v);
      break;
    }
    case TYPE_32_BIT_SIGNED: {
      int32_t v;
      memcpy(&v, p, 4);
      snprintf(text, sizeof text, "%d", v);
      break;
    }
    case TYPE_32_BIT_FLOAT: {
      float f;
      memcpy(&f, p, 4);
      // Nine significant digits are enough to read the same float back from the text.
      snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
      break;
    }
    default: {
      uint32_t v;
      memcpy(&v, p, 4);
      snprintf(text, sizeof text, "%u", v);
      break;
    }
  }
  return text;
}

// Where an array's counts lie in a native image: offset and element count.
struct ArrayPlace {
  // Counted in bytes from the start of the image, with the header included; `elements` counts
  // whole elements of `type`.
  uint64_t offset;
  uint64_t elements;
  uint32_t type;
};

// Finds an array's counts and proves that they lie inside the image, so callers can use the place
// without further checks. The image must hold at least a full header and be in native order. The
// place stays valid only while the image keeps its size and header.
ArrayPlace array_place(std::vector<uint8_t>& image, int array, const std::string& path) {
  if (array != 1 && array != 2) die("array must be 1 or 2");
  auto* h = reinterpret_cast<HEADER*>(image.data());
  const DAD& d = h->array[array - 1];
  if (h->count.base == kUnset || d.pointer == kUnset) die(path + ": array " + std::to_string(array) + " has no counts");
  const int len = sasGetCountLength(h, array);
  if (len < 0) die(path + ": " + errmsg);
  const uint32_t element = d.type <= 6 ? static_cast<uint32_t>(sasTypeSize[d.type]) : 4;
  // An array's pointer is relative to the base of the count space. The sum is made in 64 bits,
  // because two 32-bit words could wrap round and pass the check below.
  const uint64_t offset = uint64_t{h->count.base} + d.pointer;
  // Two limits apply: the end of the file and the end of the count space. count.top is the offset
  // of the last byte, hence the + 1: with base 512, pointer 0 and 4096 bytes, the image needs 4608
  // bytes and top must be at least 4095.
  if (offset + static_cast<uint64_t>(len) > image.size() ||
      uint64_t{d.pointer} + static_cast<uint64_t>(len) > uint64_t{h->count.top} + 1)
    die(path + ": counts of array " + std::to_string(array) + " lie outside the count space");
  return {offset, static_cast<uint64_t>(len) / element, d.type};
}

// `how` is the command line after the array: zero, seed N or values V... The place has to come
// from array_place() on this same image, since its offset is used unchecked. Only the image
// changes; the caller writes it out.
void fill_counts(std::vector<uint8_t>& image, const ArrayPlace& place, const std::vector<std::string>& how) {
  const uint32_t element = place.type <= 6 ? static_cast<uint32_t>(sasTypeSize[place.type]) : 4;
  uint8_t* p = image.data() + place.offset;
  if (how.empty()) usage("set-counts: zero, seed N or values V... after the array");
  if (how[0] == "zero") {
    memset(p, 0, place.elements * element);
  } else if (how[0] == "seed" && how.size() == 2) {
    Generator gen(word(how[1], "seed"));
    for (uint64_t i = 0; i < place.elements; ++i) put_element(p + i * element, place.type, gen.next());
  } else if (how[0] == "values") {
    // More values than elements are refused, as they would run past the array. With fewer, the
    // elements after the last one given keep their counts.
    if (how.size() - 1 > place.elements) die("more values than counts");
    for (size_t i = 1; i < how.size(); ++i) {
      uint8_t* q = p + (i - 1) * element;
      // Floats are stored directly, because put_element() would treat the number as a generator
      // value and scale it.
      if (place.type == TYPE_32_BIT_FLOAT) {
        float f = strtof(how[i].c_str(), nullptr);
        memcpy(q, &f, 4);
      } else {
        // The value is cut to the element size, so -1 becomes 255 in an 8-bit unsigned array.
        put_element(q, place.type, static_cast<uint32_t>(number(how[i], "value")));
      }
    }
  } else {
    usage("set-counts: '" + how[0] + "' is not zero, seed N or values V...");
  }
}

// A text of a native image that header_fits.
std::string text_of_image(const std::vector<uint8_t>& image, int type, int num, const std::string& path) {
  const auto* h = reinterpret_cast<const HEADER*>(image.data());
  const uint32_t* slots[] = {h->information, h->annotation, h->calibration, h->efficiency};
  // Information texts are numbered 1 to 32, the other types 1 to the dimension. The cap at 8 holds
  // whatever dimension the header states.
  const int limit = type == TYPE_INFORMATION ? 32 : static_cast<int>(std::min<uint32_t>(h->dimension, 8));
  if (num < 1 || num > limit) die(path + ": String number out of range");
  const uint32_t slot = slots[type][num - 1];
  // A text that is not set comes back as "", the same as a stored text of length 0.
  if (slot == kUnset) return "";
  // A slot is an offset from the string base, where a 4-byte length stands before the characters.
  // With base 4608, slot 0 and length 5, the text is bytes 4612 to 4616. Both the length word and
  // the text are checked against the image before they are read, in 64 bits so that the sums
  // cannot wrap.
  const uint64_t at = uint64_t{h->string.base} + slot;
  if (at + 4 > image.size()) die(path + ": text outside the file");
  const uint8_t* chunk = image.data() + at;
  uint32_t len;
  memcpy(&len, chunk, 4);
  if (at + 4 + len > image.size()) die(path + ": text outside the file");
  return std::string(reinterpret_cast<const char*>(chunk + 4), len);
}

// Goes through the library, which needs the file in native order. So it runs inside edit_native(),
// or in create() before the final reversal.
void write_text(const std::string& path, int type, int num, const std::string& text) {
  open_spectrum(path);
  if (sasWriteString(path.c_str(), type, num, static_cast<int>(text.size()), text.data()) < 0)
    die(path + ": " + errmsg);
}

// Builds the whole image in memory, writes it once, then adds the texts and at last reverses the
// file if --foreign was given. The options are checked before the header is laid out, since dim
// also bounds the loops over its arrays.
int create(const std::string& path, std::vector<std::string> args) {
  std::string name;
  bool have_name = false;
  uint32_t version = 1, dim = 1;
  std::vector<uint32_t> base, range;
  uint32_t type1 = TYPE_32_BIT_UNSIGNED, layout1 = AT_MATRIX, type2 = kUnset, layout2 = kUnset;
  bool counts = true, foreign = false;
  // Optional, so that "--seed 0" differs from no seed, which leaves the counts at zero.
  std::optional<uint32_t> seed;
  std::vector<std::string> texts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) usage(a + " needs a value");
      return args[++i];
    };
    if (a == "--name") { name = value(); have_name = true; }
    else if (a == "--version") version = word(value(), "version");
    else if (a == "--dim") dim = word(value(), "dimension");
    else if (a == "--base") base = words(value(), "base");
    else if (a == "--range") range = words(value(), "range");
    else if (a == "--type") type1 = word(value(), "type");
    else if (a == "--layout") layout1 = word(value(), "layout");
    else if (a == "--type2") { type2 = word(value(), "type"); if (layout2 == kUnset) layout2 = AT_MATRIX; }
    else if (a == "--layout2") layout2 = word(value(), "layout");
    else if (a == "--no-counts") counts = false;
    else if (a == "--seed") seed = word(value(), "seed");
    else if (a == "--text") texts.push_back(value());
    else if (a == "--foreign") foreign = true;
    else usage("unknown option " + a);
  }
  // Only what the spectrum library can lay out: a header of a type or layout
  // it does not know, or an empty range, would be a file no reader takes.
  if (dim < 1 || dim > 8) bad_value("--dim", std::to_string(dim), "a dimension is 1 to 8");
  // An empty dimension would leave an array without any elements, so each range given is checked,
  // even one beyond the dimension.
  for (uint32_t r : range)
    if (r == 0) bad_value("--range", std::to_string(r), "a range is at least 1");
  if (type1 > TYPE_32_BIT_FLOAT) bad_value("--type", std::to_string(type1), "a type is 0 to 6");
  if (type2 != kUnset && type2 > TYPE_32_BIT_FLOAT)
    bad_value("--type2", std::to_string(type2), "a type is 0 to 6");
  if (layout1 > AT_HALF_MATRIX) bad_value("--layout", std::to_string(layout1), "a layout is 0 or 1");
  if (layout2 != kUnset && layout2 > AT_HALF_MATRIX)
    bad_value("--layout2", std::to_string(layout2), "a layout is 0 or 1");
  // Without --name the last part of the path is used. The flag keeps an empty name that was given
  // on purpose.
  if (!have_name) {
    const size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  HEADER h;
  // All ones marks a word as not set, so pointers, text slots and dimensions beyond dim start out
  // unset. Fields that need something else are filled in below.
  memset(&h, 0xFF, sizeof h);
  memset(h.unused, 0, sizeof h.unused);
  h.magic = kSpectrumMagic;
  h.version = version;
  memset(h.name, 0, sizeof h.name);
  // A longer name is cut to the field, and one that fills it has no terminating NUL.
  memcpy(h.name, name.data(), std::min(name.size(), sizeof h.name));
  h.dimension = dim;
  const char* date = sasDateString();
  memcpy(h.creation, date, 20);
  memcpy(h.modification, date, 20);
  for (uint32_t i = 0; i < dim; ++i) {
    h.base[i] = i < base.size() ? base[i] : 0;
    // Missing ranges repeat the last one given, or are 1024 if there is none: "--dim 3 --range
    // 64,32" gives 64, 32, 32. Missing bases are 0.
    h.range[i] = i < range.size() ? range[i] : (range.empty() ? 1024 : range.back());
  }
  for (DAD& d : h.array) d.reserved[0] = d.reserved[1] = 0;
  h.array[0].layout = layout1;
  h.array[0].type = type1;
  h.array[1].layout = layout2;
  h.array[1].type = type2;

  // Starts as a bare header. With --no-counts it stays that way, and the count words and array
  // pointers remain unset.
  std::vector<uint8_t> image(kHeaderSize);
  if (counts) {
    uint64_t used = 0;
    for (int a = 0; a < 2; ++a) {
      // An array needs both a layout and a type; --layout2 alone does not create a second one.
      if (h.array[a].layout == kUnset || h.array[a].type == kUnset) continue;
      const int len = sasGetCountLength(&h, a + 1);
      if (len < 0) die(std::string("array ") + std::to_string(a + 1) + ": " + errmsg);
      // The arrays follow each other, and each pointer is the number of bytes used before it.
      // Lengths of 4096 and 2048 give pointers 0 and 4096 and 6144 bytes in use.
      h.array[a].pointer = static_cast<uint32_t>(used);
      used += static_cast<uint64_t>(len);
    }
    if (used > 0) {
      // Rounds up to whole blocks. If a block had 512 bytes, 700 used would give 1024 of space,
      // with free at 700 and top at 1023, the last byte.
      const uint64_t space = (used + kBlockSize - 1) / kBlockSize * kBlockSize;
      // Header words have 32 bits, so a file whose size does not fit in one is refused before the
      // offsets are narrowed.
      if (kHeaderSize + space > UINT32_MAX) die("spectrum too large for a spectrum file");
      h.count.base = kHeaderSize;
      h.count.free = static_cast<uint32_t>(used);
      h.count.top = static_cast<uint32_t>(space - 1);
      image.resize(kHeaderSize + space, 0);
    }
  }
  // The header has to be in the image before seeding, because array_place() reads the layout from
  // there and not from h.
  memcpy(image.data(), &h, sizeof h);
  if (seed) {
    for (int a = 0; a < 2; ++a) {
      // Skips an array without counts, so a seed given with --no-counts has no effect.
      if (h.array[a].pointer == kUnset) continue;
      ArrayPlace place = array_place(image, a + 1, path);
      // The second array gets the next seed, so that arrays of the same type differ: seed 7 uses 7
      // and 8.
      fill_counts(image, place, {"seed", std::to_string(*seed + static_cast<uint32_t>(a))});
    }
  }
  write_whole(path, image);
  for (const std::string& t : texts) {
    // The first ':' and the first '=' split the text, so TEXT may contain both: "info:1=a=b"
    // stores "a=b" as information text 1.
    const size_t colon = t.find(':'), eq = t.find('=');
    if (colon == std::string::npos || eq == std::string::npos || eq < colon)
      bad_value("--text", t, "not TYPE:NUMBER=TEXT");
    write_text(path, string_type(t.substr(0, colon)),
               static_cast<int>(number(t.substr(colon + 1, eq - colon - 1), "text number")), t.substr(eq + 1));
  }
  // Comes last, since the texts are stored through the library, which takes native files.
  if (foreign) reverse_file(path);
  return 0;
}


// Options of the window commands: the window, the type the counts are read
// or supplied in (default: the array's own), the down-sampling cell sizes,
// and what is left (the values of set-window).
struct WindowArgs {
  // Dimensions that are not given stay 0, in the range as well as the base.
  uint32_t base[8] = {}, range[8] = {};
  int32_t size[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // -1 means that --type was not given and the array's own type is used.
  long long type = -1;
  std::vector<std::string> values;
};

// An argument that is not a known option followed by a value is kept in `values`, so negative
// numbers pass as values and options may stand between them. Both --base and --range are required.
WindowArgs window_args(const std::vector<std::string>& args) {
  WindowArgs w;
  bool have_base = false, have_range = false;
  // Checks the length before it copies, because the targets have eight elements. Elements beyond
  // those given keep their defaults.
  auto fill = [](uint32_t* to, const std::vector<uint32_t>& from, const char* what) {
    if (from.empty() || from.size() > 8) die(std::string(what) + ": one to eight values");
    for (size_t i = 0; i < from.size(); ++i) to[i] = from[i];
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--base" || a == "--range" || a == "--type" || a == "--size") && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (a == "--base") { fill(w.base, words(v, "base"), "base"); have_base = true; }
      else if (a == "--range") { fill(w.range, words(v, "range"), "range"); have_range = true; }
      else if (a == "--type") w.type = number(v, "type");
      else {
        uint32_t sz[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        fill(sz, words(v, "size"), "size");
        for (int k = 0; k < 8; ++k) w.size[k] = static_cast<int32_t>(sz[k]);
      }
    } else {
      w.values.push_back(a);
    }
  }
  if (!have_base || !have_range) usage("a window needs --base and --range");
  return w;
}

// Multiplies the ranges over the spectrum's dimensions. A dimension without a range counts as 0
// and makes the whole product 0. A product above 2^26 (67108864) is refused, so the buffer of
// read_window(), at 4 bytes a cell, needs no more than 256 MiB and 4 bytes.
uint32_t window_cells(const HEADER* h, const WindowArgs& w) {
  uint64_t n = 1;
  for (uint32_t d = 0; d < h->dimension && d < 8; ++d) n *= w.range[d];
  if (n > (1u << 26)) die("window too large");
  return static_cast<uint32_t>(n);
}

int read_window(const std::string& path, const std::vector<std::string>& args) {
  bool foreign = false;
  std::vector<uint8_t> image = native_image(path, &foreign);
  ArrayPlace place = array_place(image, static_cast<int>(number(args.at(0), "array")), path);
  WindowArgs w = window_args(std::vector<std::string>(args.begin() + 1, args.end()));
  const auto* h = reinterpret_cast<const HEADER*>(image.data());
  const uint32_t typeout = w.type < 0 ? place.type : static_cast<uint32_t>(w.type);
  if (typeout > 6) die("type must be 0 to 6");
  uint32_t count = window_cells(h, w);
  // Four bytes a cell fit the widest output type. The extra 4 keep the buffer from being empty
  // when there are no cells.
  std::vector<uint8_t> out(static_cast<size_t>(count) * 4 + 4);
  const size_t element = place.type <= 6 ? static_cast<size_t>(sasTypeSize[place.type]) : 4;
  uint32_t flag = FLAG_OK;
  // Gets the array's bytes and their length as well as the window, in the array's type and the
  // output type. The values are then read through the returned pointer, and count and flag are
  // printed as they stand after the call.
  uint8_t* got = sasGetWindow2(image.data() + place.offset, place.elements * element, out.data(),
                               out.size(), h, place.type, typeout, w.base, w.range, w.size, 0,
                               &count, &flag, 1);
  if (!got) die(path + ": " + errmsg);
  printf("cells %u flag 0x%08x\n", count, flag);
  // Prints sixteen values to a line: a newline follows the values at i = 15, 31 and so on, and the
  // last one.
  for (uint32_t i = 0; i < count; ++i)
    printf("%s%s", show_element(got + static_cast<size_t>(i) * sasTypeSize[typeout], typeout).c_str(),
           (i + 1) % 16 == 0 || i + 1 == count ? "\n" : " ");
  return 0;
}

int write_window(const std::string& path, const std::vector<std::string>& args) {
  // Declared outside the edit because they are printed after it, when edit_native() has put the
  // byte order back.
  uint32_t flag = FLAG_OK, count = 0;
  edit_native(path, [&] {
    // Read inside the edit, when the file on disc is already in native order.
    std::vector<uint8_t> image = read_whole(path);
    if (magic_of(path) != kSpectrumMagic || !korbast::header_fits(reinterpret_cast<HEADER*>(image.data()), image.size(), nullptr))
      die(path + ": not a spectrum");
    ArrayPlace place = array_place(image, static_cast<int>(number(args.at(0), "array")), path);
    WindowArgs w = window_args(std::vector<std::string>(args.begin() + 1, args.end()));
    const auto* h = reinterpret_cast<const HEADER*>(image.data());
    const uint32_t typein = w.type < 0 ? place.type : static_cast<uint32_t>(w.type);
    if (typein > 6) die("type must be 0 to 6");
    count = static_cast<uint32_t>(w.values.size());
    if (count == 0) usage("set-window: no values");
    std::vector<uint8_t> data(static_cast<size_t>(count) * 4);
    for (uint32_t i = 0; i < count; ++i) {
      // The values are packed at the size of the input type, while the buffer allows 4 bytes for
      // each.
      uint8_t* q = data.data() + static_cast<size_t>(i) * sasTypeSize[typein];
      if (typein == TYPE_32_BIT_FLOAT) {
        float f = std::stof(w.values[i]);
        memcpy(q, &f, 4);
      } else {
        const uint32_t v = static_cast<uint32_t>(number(w.values[i], "value"));
        // The comparisons rely on the order of the type constants: 8-bit types first, then the
        // 16-bit ones, then the 32-bit ones.
        if (typein <= TYPE_8_BIT_SIGNED) *q = static_cast<uint8_t>(v);
        else if (typein <= TYPE_16_BIT_SIGNED) { uint16_t s16 = static_cast<uint16_t>(v); memcpy(q, &s16, 2); }
        else memcpy(q, &v, 4);
      }
    }
    const size_t element = place.type <= 6 ? static_cast<size_t>(sasTypeSize[place.type]) : 4;
    if (sasPutWindow(image.data() + place.offset, place.elements * element, data.data(),
                     static_cast<size_t>(count) * sasTypeSize[typein], h, place.type, typein,
                     w.base, w.range, 0, &count, &flag) < 0)
      die(path + ": " + errmsg);
    // The image is written back only after sasPutWindow() has accepted the window; a failure ends
    // the program before this line.
    rewrite_in_place(path, image);
  });
  printf("cells %u flag 0x%08x\n", count, flag);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, kUsage);
  if (argc < 2) usage("no command");
  if (argc < 3) usage(std::string(argv[1]) + ": no file");
  const std::string cmd = argv[1], path = argv[2];
  std::vector<std::string> rest(argv + 3, argv + argc);
  if (cmd == "create") return create(path, rest);
  if (cmd == "dump" && rest.empty()) {
    std::vector<uint8_t> data = read_whole(path);
    // Dump checks the file itself instead of calling native_image(), because its findings belong
    // on standard output along with the dump and not in an error message.
    if (data.size() < kHeaderSize) {
      fputs("Not a spectrum (file shorter than 512 bytes)\n", stdout);
      return 1;
    }
    uint32_t magic;
    memcpy(&magic, data.data(), 4);
    if (magic == kSpectrumMagicSwapped) {
      if (!korbast::reverse_spectrum_image(data.data(), data.size())) {
        fputs("Byte order:\treversed\nNot a spectrum (header does not fit the file)\n", stdout);
        return 1;
      }
      fputs("Byte order:\treversed\n", stdout);
    }
    sas_dump_spectrum(reinterpret_cast<const HEADER*>(data.data()));
    // The header is printed even when the magic is unknown; only the exit status then tells that
    // it is not a spectrum.
    return magic == kSpectrumMagic || magic == kSpectrumMagicSwapped ? 0 : 1;
  }
  if (cmd == "text" && rest.size() == 2) {
    const int type = string_type(rest[0]);
    const int num = static_cast<int>(number(rest[1], "number"));
    std::string out;
    if (magic_of(path) == kSpectrumMagicSwapped) {
      // Read from a native copy in memory; the library reads native files only.
      bool foreign = false;
      std::vector<uint8_t> image = native_image(path, &foreign);
      out = text_of_image(image, type, num, path);
    } else {
      open_spectrum(path);
      int len = 0;
      char* text = nullptr;
      if (sasReadString(path.c_str(), type, num, &len, &text) < 0) die(path + ": " + errmsg);
      // Copied by length, so a text may hold NUL bytes; fwrite below writes them out as well.
      out.assign(text, static_cast<size_t>(len));
    }
    fwrite(out.data(), 1, out.size(), stdout);
    fputc('\n', stdout);
    return 0;
  }
  if (cmd == "set-text" && rest.size() == 3) {
    edit_native(path, [&] { write_text(path, string_type(rest[0]), static_cast<int>(number(rest[1], "number")), rest[2]); });
    return 0;
  }
  if (cmd == "counts" && rest.size() == 1) {
    bool foreign = false;
    std::vector<uint8_t> image = native_image(path, &foreign);
    ArrayPlace place = array_place(image, static_cast<int>(number(rest[0], "array")), path);
    const uint32_t element = place.type <= 6 ? static_cast<uint32_t>(sasTypeSize[place.type]) : 4;
    for (uint64_t i = 0; i < place.elements; ++i)
      printf("%s\n", show_element(image.data() + place.offset + i * element, place.type).c_str());
    return 0;
  }
  if (cmd == "set-counts" && rest.size() >= 2) {
    edit_native(path, [&] {
      std::vector<uint8_t> image = read_whole(path);
      if (magic_of(path) != kSpectrumMagic || !korbast::header_fits(reinterpret_cast<HEADER*>(image.data()), image.size(), nullptr))
        die(path + ": not a spectrum");
      ArrayPlace place = array_place(image, static_cast<int>(number(rest[0], "array")), path);
      // Passes on everything after the array number, so how[0] in fill_counts() is the word zero,
      // seed or values.
      fill_counts(image, place, std::vector<std::string>(rest.begin() + 1, rest.end()));
      rewrite_in_place(path, image);
    });
    return 0;
  }
  // Five words are the least a window needs: the array, --base and its list, --range and its list.
  // set-window needs one value more.
  if (cmd == "window" && rest.size() >= 5) return read_window(path, rest);
  if (cmd == "set-window" && rest.size() >= 6) return write_window(path, rest);
  if (cmd == "reverse" && rest.empty()) {
    reverse_file(path);
    return 0;
  }
  // Reached when no branch matched. A known command then had the wrong number of arguments, which
  // gives a more useful message than "unknown command".
  static const char* const commands[] = {"create", "dump", "text", "set-text", "counts",
                                         "set-counts", "window", "set-window", "reverse"};
  for (const char* c : commands)
    if (cmd == c) usage(cmd + ": wrong number of arguments");
  usage("unknown command " + cmd);
}
