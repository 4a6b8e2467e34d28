// The sort's data files in the spectrum file format (gate maps, gate
// masks, gate, integer, float and gain arrays, control peaks), the
// spherical gate lists, the name case routines and putmsg.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "byteorder.h"
#include "spectrum_header.h"
#include "zqsort_internal.h"

namespace {

const char* routine = "";

std::string lowered(const char* s) {
  std::string out = s != nullptr ? s : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

enum Flags : unsigned {
  kWrite = 1,       // the caller's memory into an existing file
  kGain = 2,        // not found under the maps path: the sort directory
  kMask = 4,        // the mask: a 16-bit channel count ahead of the data
  kQuiet = 8,       // no trace line
  kChmod = 16,      // writable while written, read-only after
  kTraceTwice = 32  // the trace line also with the full path
};

// The fields of a data file's header the transfer uses, in this host's
// order (a header written on a host of the other byte order is turned);
// false when the header is not a spectrum header.
bool header_fields(const HEADER& h, uint32_t* base, uint32_t* length, uint32_t* range0) {
  using plosk::spectrum::kSpectrumMagic;
  using plosk::spectrum::kSpectrumMagicSwapped;
  if (h.magic == kSpectrumMagic) {
    *base = h.count.base;
    *length = h.count.free;
    *range0 = h.range[0];
    return true;
  }
  if (h.magic == kSpectrumMagicSwapped) {
    *base = plosk::bswap32(h.count.base);
    *length = plosk::bswap32(h.count.free);
    *range0 = plosk::bswap32(h.range[0]);
    return true;
  }
  return false;
}

// One member of the map family: `name` (lower case) under the maps path,
// its data from the header's count space to or from `data`.
int transfer(const char* who, const char* name, char* data, unsigned flags) {
  if (name == nullptr || data == nullptr) return -1;
  if (zqsort::traced(2) && (flags & kQuiet) == 0) std::printf(">>>%s(%s);\n", who, name);
  zqsort::set_routine(who);
  const std::string file = lowered(name);
  std::string path = std::string(map_path) + file;
  struct stat st;
  if ((flags & kGain) != 0 && stat(path.c_str(), &st) != 0 && errno == ENOENT) path = std::string(map_path1) + file;
  if (zqsort::traced(2) && (flags & kTraceTwice) != 0) std::printf(">>>%s(%s);\n", who, path.c_str());
  if ((flags & kChmod) != 0) {
    const int r = chmod(path.c_str(), 0644);
    if (trace != 0) std::printf("Writegainarray: chmod %s: ret %d errno %d\n", path.c_str(), r, r == 0 ? 0 : errno);
  }
  const bool write = (flags & kWrite) != 0;
  const int fd = open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    putmsg(name, std::strerror(errno));
    return -1;
  }
  auto fail = [&](const char* text) {
    putmsg(name, text);
    close(fd);
    return -1;
  };
  HEADER h;
  if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return fail("cannot read the header");
  uint32_t base = 0, free = 0, range0 = 0;
  if (!header_fields(h, &base, &free, &range0)) return fail("not a spectrum file");
  const int length = static_cast<int>(free);
  if (length <= 0) {
    std::snprintf(errmsg, sizeof errmsg, " Map_length invalid %d", length);
    close(fd);
    return -1;
  }
  // The data must lie inside the file: a damaged header moves nothing.
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(base) + free > static_cast<uint64_t>(st.st_size))
    return fail("data beyond the end of the file");
  if (zqsort::traced(2)) std::printf(" File %s ... length %d\n", path.c_str(), length);
  char* at = data;
  if ((flags & kMask) != 0) {
    if (!write) {
      const uint16_t channels = static_cast<uint16_t>(range0);
      std::memcpy(data, &channels, sizeof channels);
    }
    at = data + 2;
  }
  off_t offset = base;
  for (int done = 0; done < length;) {
    const int piece = length - done < 1024 ? length - done : 1024;
    const ssize_t n = write ? pwrite(fd, at + done, piece, offset) : pread(fd, at + done, piece, offset);
    if (n != piece) return fail(n < 0 ? std::strerror(errno) : "short transfer");
    done += piece;
    offset += piece;
  }
  if (close(fd) != 0) {
    putmsg(name, std::strerror(errno));
    return -1;
  }
  if ((flags & kChmod) != 0) {
    const int r = chmod(path.c_str(), 0444);
    if (trace != 0) std::printf("Writegainarray: chmod %s: ret %d errno %d\n", path.c_str(), r, r == 0 ? 0 : errno);
  }
  return 0;
}

// A spherical gate list: each line of `per` integers fills the next `per`
// ints of the array, up to the first line that does not.
int read_gates(const char* who, const char* name, int* array, int per) {
  if (name == nullptr || array == nullptr) return -1;
  if (zqsort::traced(2)) {
    std::printf(">>>%s(%s);\n", who, name);
    std::printf(">>>%dd spherical gatearray ...%s\n", per == 4 ? 2 : 3, name);
  }
  zqsort::set_routine(who);
  const std::string path = std::string(map_path) + lowered(name);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    putmsg(name, std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  char line[81];
  int* next = array;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    int v[7];
    const int n = std::sscanf(line, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    if (n != per) break;
    std::memcpy(next, v, sizeof(int) * per);
    next += per;
  }
  std::fclose(f);
  return 0;
}

}  // namespace

namespace zqsort {

void set_routine(const char* name) { routine = name; }

}  // namespace zqsort

extern "C" {

int readgatemap1d(const char* name, void* data) { return transfer("readgatemap1d", name, static_cast<char*>(data), 0); }
int writegatemap1d(const char* name, void* data) {
  return transfer("writegatemap1d", name, static_cast<char*>(data), kWrite);
}
int readgatemap2d(const char* name, void* data) { return transfer("readgatemap2d", name, static_cast<char*>(data), 0); }
int writegatemap2d(const char* name, void* data) {
  return transfer("writegatemap2d", name, static_cast<char*>(data), kWrite);
}
int readgatemapmask(const char* name, void* data) {
  return transfer("readgatemapmask", name, static_cast<char*>(data), kMask | kQuiet);
}
int writegatemapmask(const char* name, void* data) {
  return transfer("writegatemapmask", name, static_cast<char*>(data), kMask | kWrite);
}
int readgatearray(const char* name, void* data) { return transfer("readgatearray", name, static_cast<char*>(data), 0); }
int writegatearray(const char* name, void* data) {
  return transfer("writegatearray", name, static_cast<char*>(data), kWrite);
}
int readintarray(const char* name, void* data) { return transfer("readintarray", name, static_cast<char*>(data), 0); }
int writeintarray(const char* name, void* data) {
  return transfer("writeintarray", name, static_cast<char*>(data), kWrite);
}
int readfloatarray(const char* name, void* data) {
  return transfer("readfloatarray", name, static_cast<char*>(data), 0);
}
int writefloatarray(const char* name, void* data) {
  return transfer("writefloatarray", name, static_cast<char*>(data), kWrite);
}
int readgainarray(const char* name, void* data) {
  return transfer("readgainarray", name, static_cast<char*>(data), kGain | kTraceTwice);
}
int writegainarray(const char* name, void* data) {
  return transfer("writegainarray", name, static_cast<char*>(data), kGain | kWrite | kChmod);
}
int autogain_readpeaks(const char* name, void* data) {
  return transfer("autogain_readpeaks", name, static_cast<char*>(data), kGain);
}
int autogain_writepeaks(const char* name, void* data) {
  return transfer("autogain_writepeaks", name, static_cast<char*>(data), kGain | kWrite);
}

int readgates2dsp(const char* name, int* array) { return read_gates("readgates2dsp", name, array, 4); }
int readgates3dsp(const char* name, int* array) { return read_gates("readgates3dsp", name, array, 6); }

void downstring(const char* in, char* out, int length) {
  if (in == nullptr || out == nullptr) return;
  int i = 0;
  for (; i < length && in[i] != '\0'; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(in[i])));
  out[i] = '\0';
}

void upstring(const char* in, char* out, int length) {
  if (in == nullptr || out == nullptr) return;
  int i = 0;
  for (; i < length && in[i] != '\0'; ++i) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(in[i])));
  out[i] = '\0';
}

void lower_case(char* text, int length) {
  for (int i = 0; text != nullptr && i < length && text[i] != '\0'; ++i)
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
}

void upper_case(char* text, int length) {
  for (int i = 0; text != nullptr && i < length && text[i] != '\0'; ++i)
    text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
}

const char* get_map_path(void) { return map_path; }

void putmsg(const char* text1, const char* text2) {
  char line[512];
  std::snprintf(line, sizeof line, "Event handler: %s: %s %s\n", routine, text1 != nullptr ? text1 : "",
                text2 != nullptr ? text2 : "");
  sort_message(line, 0);
}

}  // extern "C"
