/*
 * Reads a stream of text records, each a ten-field header followed by its data, and makes one
 * spectrum from each. The run loop reads the header, builds the spectrum's name, deletes the old
 * spectrum and calls the maker chosen by the record's keyword. A maker checks the sizes, creates
 * the spectrum, then reads the data into one shared buffer and writes it out. It must take exactly
 * its own data from the stream, since the next header is read from where it stops. Errors and the
 * end of input are thrown as an exit status, which the run loop catches and returns.
 */
#include "mapmake.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inpoly.h"
#include "qx.h"

namespace zqmapmake {

// Maker makes its QX calls through this object. These methods pass arguments and results on
// unchanged, so the rules on return values below are those of the library.
int Spectra::setSpectrumDebug(int mask) { return QXsetSpectrumDebug(mask); }
int Spectra::setSpectrumPath(const char* path) { return QXsetSpectrumPath(path); }
int Spectra::deleteSpectrum(const char* name) { return QXdeleteSpectrum(name); }
int Spectra::create1d(const char* name, int base, int range, int layout, int type) {
  return QXcreate1dSpectrum(name, base, range, layout, type);
}
int Spectra::create2d(const char* name, int xbase, int xrange, int ybase, int yrange, int layout, int type) {
  return QXcreate2dSpectrum(name, xbase, xrange, ybase, yrange, layout, type);
}
int Spectra::create(const char* name, int dimension, const int* bases, const int* ranges, int layout, int type) {
  return QXcreateSpectrum(name, dimension, bases, ranges, layout, type);
}
int Spectra::write1d(const char* name, int base, int range, const void* data, int type) {
  return QXwrite1dSpectrum(name, base, range, data, type);
}
int Spectra::write2d(const char* name, int xbase, int xrange, int ybase, int yrange, const void* data, int type) {
  return QXwrite2dSpectrum(name, xbase, xrange, ybase, yrange, data, type);
}
int Spectra::write(const char* name, int dimension, const int* bases, const int* ranges, const void* data,
                   int type) {
  return QXwriteSpectrum(name, dimension, bases, ranges, data, type);
}
// Holds the code of the latest failure, so it has to be read before another QX call is made.
int Spectra::error() { return QXerrno; }
const char* Spectra::errorMessage(int code) { return QXerrorMessage(code); }

namespace {

constexpr const char* kVersion = "3.2";
// The one buffer is used at three widths: 262144 one-byte cells, 131072 16-bit values or 65536
// 32-bit values. The size checks in the makers follow from these three numbers.
constexpr int kBufferBytes = 262144;
constexpr int kBufsize = kBufferBytes / 4;  // 32-bit values
// Gate numbers are stored in one-byte cells, with 0 for no gate. A limit above 255 would make gate
// numbers wrap.
constexpr int kMaxPolygons = 128;
constexpr int kMaxPoints = 32;
// One more than can be stored: windows 1 to 255 fit a byte, and the 256th is read only to warn
// about it.
constexpr int kMaxWindows = 256;
constexpr size_t kMaxNameChars = 31;

using plosk::gates::InpolyEvent;
using plosk::gates::window;

// Ends the run with an exit status.
struct Exit {
  int status;
};

// The text fields are one byte longer than the widths in read_header's format (11 and 59), for the
// NUL; change both together. Index 0 is x, 1 is y and 2 is z, and a maker looks only at the
// dimensions it needs. The byte count is traced but sizes nothing.
struct Record {
  char datatype[12];
  char mapname[60];
  int prec, bases[3], ranges[3], nbytes;
};

// Holds the state of one run. The header, the name and the record number describe the current
// record and are set before its maker is called; the buffer is reused, so a maker must clear or
// fill what it writes.
class Maker {
 public:
  Maker(FILE* in, int trace, Spectra& qx) : in_(in), trace_(trace), qx_(qx), buffer_(kBufsize) {}

  int run(int argc, char** argv);

 private:
  // Throws, so that callers can go on as if the value had been read. Code 1 also stands for data
  // that ends early or is not a number.
  [[noreturn]] void sort_bug(int code) {
    const char* text = code == 1   ? "incorrect no. of args\n"
                       : code == 3 ? "incorrect keyword format\n"
                       : code == 4 ? "valuearray: unknown precision\n"
                                   : "\n";
    fflush(stdout);
    fprintf(stderr, "\a***sort bug[%d]: %s", code, text);
    throw Exit{8};
  }
  [[noreturn]] void setup_error() {
    fflush(stdout);
    const int code = qx_.error();
    fprintf(stderr, ">>>fatal error @%4X: %s\n", code, qx_.errorMessage(code));
    throw Exit{8};
  }
  // A record whose sizes do not fit the work buffer or the polygon store.
  [[noreturn]] void too_large(const char* what, long long value, long long limit) {
    fflush(stdout);
    fprintf(stderr, "\a***error in record %d (%s): %s %lld outside 0..%lld\n", record_, name_.c_str(), what, value,
            limit);
    throw Exit{8};
  }
  // Both 0 and the limit itself pass. The value is 64 bits wide so that a product of two ranges
  // can be checked without overflowing first.
  void need(const char* what, long long value, long long limit) {
    if (value < 0 || value > limit) too_large(what, value, limit);
  }
  // Only negative results count as failures. The error code is fetched at once, before another
  // library call.
  void check(int r) {
    if (r < 0) setup_error();
  }

  bool read_header();
  void mapbitmask();
  void map1d();
  void map2d();
  void array1d();
  void array2d();
  void array3d();
  void gatearray();

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(buffer_.data()); }
  // The size is in bytes, not values, and is not checked here: callers must have limited it to the
  // buffer's 262144 bytes.
  void clear(size_t n) {
    if (trace_ >= 3) fprintf(stderr, "zeroing data.wbuf...\n");
    memset(buffer_.data(), 0, n);
    if (trace_ >= 3) fprintf(stderr, "data.wbuf zeroed.\n");
  }
  // n values of the array's precision into the buffer; false when one
  // cannot be read.
  bool read_values(int prec, int n) {
    // Each value's bit pattern is copied into a 32-bit slot, so the buffer can be handed to the
    // library as integers or floats. Everything but precision 5 is read as a float, so callers
    // must refuse precisions other than 5 and 6 first, and keep n within 65536.
    for (int i = 0; i < n; ++i) {
      if (prec == 5) {
        int32_t v;
        if (fscanf(in_, "%d", &v) != 1) return false;
        memcpy(&buffer_[i], &v, 4);
      } else {
        float v;
        if (fscanf(in_, "%f", &v) != 1) return false;
        memcpy(&buffer_[i], &v, 4);
      }
    }
    return true;
  }

  static void inpoly_trace(InpolyEvent e, int x, int y, void* context);

  FILE* in_;
  int trace_;
  Spectra& qx_;
  std::vector<uint32_t> buffer_;
  std::string path_;
  std::string name_;
  Record r_{};
  int record_ = 0;
};

// A static function, as inpoly takes a plain callback; map2d passes the Maker itself as the
// context, which gives access to the trace level. Points on or inside a polygon show from level 2,
// points outside from 3 and range misses from 4.
void Maker::inpoly_trace(InpolyEvent e, int x, int y, void* context) {
  const int trace = static_cast<Maker*>(context)->trace_;
  switch (e) {
    case InpolyEvent::XOutOfRange:
      if (trace >= 4) fprintf(stderr, "inpoly [-1]: xval out of range (%d,%d)\n", x, y);
      break;
    case InpolyEvent::YOutOfRange:
      if (trace >= 4) fprintf(stderr, "inpoly [-1]: yval out of range (%d,%d)\n", x, y);
      break;
    case InpolyEvent::OnVerticalLine:
      if (trace >= 2) fprintf(stderr, "inpoly [ 0]: point on vertical line (%d,%d)\n", x, y);
      break;
    case InpolyEvent::OnSlopingLine:
      if (trace >= 2) fprintf(stderr, "inpoly [ 0]: point on sloping line (%d,%d)\n", x, y);
      break;
    case InpolyEvent::Inside:
      if (trace >= 2) fprintf(stderr, "inpoly [ 1]: point inside polygon (%d,%d)\n", x, y);
      break;
    case InpolyEvent::Outside:
      if (trace >= 3) fprintf(stderr, "inpoly [-1]: point outside polygon (%d,%d)\n", x, y);
      break;
  }
}

// The normal end of a run leaves through here: the end of input throws status 0, so the caller
// needs no test of the result. The member record is replaced only when all ten fields were read.
bool Maker::read_header() {
  Record r{};
  const int n = fscanf(in_, "%11s%59s %d %d %d %d %d %d %d %d\n", r.datatype, r.mapname, &r.prec, &r.bases[0],
                       &r.bases[1], &r.bases[2], &r.ranges[0], &r.ranges[1], &r.ranges[2], &r.nbytes);
  if (n < 10) {
    if (n == EOF || feof(in_)) throw Exit{0};
    fflush(stdout);
    fprintf(stderr, "***error in input syntax on line %d\n", record_);
    throw Exit{8};
  }
  r_ = r;
  return true;
}

// Range and value count are separate numbers. The buffer is cleared first, so channels without a
// value are written as 0: with range 8 and 5 values, channels 5..7 are 0.
void Maker::mapbitmask() {
  const int b0 = r_.bases[0], r0 = r_.ranges[0];
  need("range", r0, kBufferBytes / 2);
  if (trace_ >= 1) {
    fprintf(stderr, ">>MAPBITMASK:\n");
    fprintf(stderr, ">>QXcreate1dSpectrum(\"%s\",%d,%d,0,2);\n", name_.c_str(), b0, r0);
  }
  check(qx_.create1d(name_.c_str(), b0, r0, 0, 2));
  int n;
  if (fscanf(in_, "%d", &n) != 1) throw Exit{8};
  need("value count", n, kBufferBytes / 2);
  clear(kBufferBytes);
  uint16_t* values = reinterpret_cast<uint16_t*>(buffer_.data());
  for (int i = 0; i < n; ++i) {
    unsigned v;
    if (fscanf(in_, "%u", &v) != 1) sort_bug(1);
    // Only the low 16 bits are kept, so 65537 is stored as 1.
    values[i] = static_cast<uint16_t>(v);
  }
  if (trace_ >= 2) fprintf(stderr, ">>QXwrite1dSpectrum(\"%s\",%d,%d,data,2);\n", name_.c_str(), b0, r0);
  check(qx_.write1d(name_.c_str(), b0, r0, values, 2));
}

void Maker::map1d() {
  need("base", r_.bases[0], kBufferBytes);
  need("range", r_.ranges[0], kBufferBytes);
  // Both parts are at most 262144, so the sum cannot overflow an int; the sum is then held to the
  // buffer size, since each channel takes one byte.
  const int xhi = r_.bases[0] + r_.ranges[0];
  need("channel count", xhi, kBufferBytes);
  // The map holds every channel from 0, as the sort reads a map's channels
  // by their number (and as 2-D maps are made).
  if (trace_ >= 1) {
    fprintf(stderr, ">>MAP1D:\n");
    fprintf(stderr, ">>QXcreate1dSpectrum(\"%s\",%d,%d,0,0);\n", name_.c_str(), 0, xhi);
  }
  check(qx_.create1d(name_.c_str(), 0, xhi, 0, 0));
  clear(static_cast<size_t>(xhi));
  uint8_t* cells = bytes();
  for (int w = 1; w <= kMaxWindows; ++w) {
    int x1, x2;
    if (fscanf(in_, "%d", &x1) != 1) sort_bug(1);
    // A start of -1 ends the list, so no window can begin there. Other negative starts are
    // accepted and clipped below.
    if (x1 == -1) break;
    if (fscanf(in_, "%d", &x2) != 1) sort_bug(1);
    if (trace_ >= 1) fprintf(stderr, ">>x1=%d, x2=%d\n", x1, x2);
    if (w == kMaxWindows) {
      // A channel holds one byte: window 256 would read as no window.
      fprintf(stderr, "\a***Warning: window %d ignored in window %s (at most %d windows)\n", w, name_.c_str(),
              kMaxWindows - 1);
      break;
    }
    bool warned = false;
    // Clips the window to the map: with 100 channels, -5..120 becomes 0..99. A window whose end
    // lies before its start covers nothing.
    const int lo = x1 < 0 ? 0 : x1, hi = x2 >= xhi ? xhi - 1 : x2;
    for (int x = lo; x <= hi; ++x) {
      // The first window keeps a channel. With window 1 at 10..20 and window 2 at 15..30, channels
      // 15..20 stay 1 and 21..30 become 2, with one warning for the pair. In 2-D maps the later
      // gate wins instead.
      if (cells[x] == 0) {
        cells[x] = static_cast<uint8_t>(w);
      } else if (!warned) {
        fprintf(stderr, "\a***Warning: gate %d overlaps gate %d in window %s\n", cells[x], w, name_.c_str());
        warned = true;
      }
    }
  }
  if (trace_ >= 2) fprintf(stderr, ">>QXwrite1dSpectrum(\"%s\",0,%d,data,0);\n", name_.c_str(), xhi);
  check(qx_.write1d(name_.c_str(), 0, xhi, cells, 0));
}

// Reads all polygons first, then builds and writes the map one x at a time. The buffer therefore
// has to hold only one line of y cells, and the x size is not bound by it.
void Maker::map2d() {
  for (int d = 0; d < 2; ++d) {
    // Half the int range for each part keeps base plus range within an int: 1073741823 twice is
    // 2147483646.
    need("base", r_.bases[d], INT32_MAX / 2);
    need("range", r_.ranges[d], INT32_MAX / 2);
  }
  const int xhi = r_.bases[0] + r_.ranges[0], yhi = r_.bases[1] + r_.ranges[1];
  need("y channel count", yhi, kBufferBytes);
  if (trace_ >= 1) {
    fprintf(stderr, ">>MAP2D:\n");
    fprintf(stderr, ">>QXcreate2dSpectrum(\"%s\",0,%d,0,%d,0,0);\n", name_.c_str(), xhi, yhi);
  }
  check(qx_.create2d(name_.c_str(), 0, xhi, 0, yhi, 0, 0));

  std::vector<std::vector<window>> polygons;
  for (;;) {
    int count;
    const int got = fscanf(in_, "%d", &count);
    if (got == EOF) {
      fflush(stdout);
      fprintf(stderr, ">nitems = %d\n", got);
      sort_bug(1);
    }
    // The list ends at a count of 0 or at a word that is not a number. Such a word stays unread in
    // the stream, so it can begin the next record's header.
    if (got == 0 || count == 0) break;
    if (static_cast<int>(polygons.size()) == kMaxPolygons) too_large("polygon count", kMaxPolygons + 1, kMaxPolygons);
    // Refuses a negative count before it is used as the size of the vector.
    need("point count", count, kMaxPoints);
    std::vector<window> points(static_cast<size_t>(count));
    for (window& p : points) {
      const int n = fscanf(in_, "%d %d", &p.x, &p.y);
      if (n != 2) {
        fflush(stdout);
        fprintf(stderr, ">>nitems = %d\n", n);
        sort_bug(1);
      }
    }
    if (trace_ >= 1) fprintf(stderr, "npairs[%d] = %d\n", static_cast<int>(polygons.size()), count);
    polygons.push_back(std::move(points));
  }

  // Points outside a polygon's bounding box are outside it; they are not
  // tested unless the test's range lines are wanted.
  struct Box {
    bool any;
    int xmin, xmax, ymin, ymax;
  };
  std::vector<Box> boxes;
  for (const auto& p : polygons) {
    Box b{};
    b.any = plosk::gates::inpoly_bounds(static_cast<int>(p.size()), p.data(), &b.xmin, &b.xmax, &b.ymin, &b.ymax);
    boxes.push_back(b);
  }
  // At this level the bounding boxes are not used, so that inpoly is called for each point and can
  // report those out of range.
  const bool every_point = trace_ >= 4;
  uint8_t* cells = bytes();
  for (int x = r_.bases[0]; x < xhi; ++x) {
    if (trace_ >= 3) fprintf(stderr, "ix=%d\n", x);
    clear(static_cast<size_t>(yhi));
    bool warned = false;
    for (size_t g = 0; g < polygons.size(); ++g) {
      const int gate = static_cast<int>(g) + 1;
      if (trace_ >= 2) fprintf(stderr, "looping over x=%d [gate %d]\n", x, gate);
      // The end is exclusive while the box's ymax is inclusive, hence the +1 below: with y from 0
      // to 99 and a box of 20..40, the loop runs from 20 up to 41, not included. Comparing with
      // yend - 1 first keeps that +1 from overflowing for a very large ymax.
      int ylo = r_.bases[1], yend = yhi;
      if (!every_point) {
        const Box& b = boxes[g];
        if (!b.any || x < b.xmin || x > b.xmax) continue;
        if (b.ymin > ylo) ylo = b.ymin;
        if (b.ymax < yend - 1) yend = b.ymax + 1;
      }
      const auto& p = polygons[g];
      for (int y = ylo; y < yend; ++y) {
        // Only a negative result means outside; 0 is a point on an edge, which belongs to the
        // gate.
        if (plosk::gates::inpoly(static_cast<int>(p.size()), p.data(), x, y, inpoly_trace, this) < 0) continue;
        // The flag is reset for each x, not for each gate, so one line of the map gives at most
        // one warning however many gates overlap. The later gate then takes the cell.
        if (cells[y] != 0 && !warned) {
          fprintf(stderr, "***Warning: Gate %d overlaps gate %d for X=%d in window %s\n", gate, cells[y], x,
                  name_.c_str());
          warned = true;
        }
        cells[y] = static_cast<uint8_t>(gate);
        if (trace_ >= 2) fprintf(stderr, "setting data.wbuf[%d] = %d\n", y, gate);
      }
    }
    if (trace_ >= 3) fprintf(stderr, ">>QXwrite2dSpectrum(\"%s\",%d,1,0,%d,data,0);\n", name_.c_str(), x, yhi);
    check(qx_.write2d(name_.c_str(), x, 1, 0, yhi, cells, 0));
  }
  if (trace_ >= 2) fprintf(stderr, ">>QXwrite2dSpectrum(\"%s\",%d..%d,0,%d,data,0);\n", name_.c_str(), r_.bases[0], xhi - 1, yhi);
}

void Maker::array1d() {
  need("base", r_.bases[0], INT32_MAX / 2);
  need("range", r_.ranges[0], INT32_MAX / 2);
  const int xhi = r_.bases[0] + r_.ranges[0];
  if (trace_ >= 1) {
    fprintf(stderr, ">>ARRAY1D:\n");
    fprintf(stderr, ">>QXcreate1dSpectrum(\"%s\",0,%d,0,%d);\n", name_.c_str(), xhi, r_.prec);
  }
  check(qx_.create1d(name_.c_str(), 0, xhi, 0, r_.prec));
  for (int first = r_.bases[0]; first < xhi;) {
    // Long arrays go through the buffer in pieces: 100000 values are written as 65536 and then
    // 34464. The data keeps its place because each write starts where the last one ended.
    const int chunk = xhi - first < kBufsize ? xhi - first : kBufsize;
    clear(kBufferBytes);
    if (r_.prec != 5 && r_.prec != 6) sort_bug(4);
    if (!read_values(r_.prec, chunk)) sort_bug(1);
    if (trace_ >= 2)
      fprintf(stderr, ">>QXwrite1dSpectrum(\"%s\",%d,%d,data,%d);\n", name_.c_str(), first, chunk, r_.prec);
    check(qx_.write1d(name_.c_str(), first, chunk, buffer_.data(), r_.prec));
    first += chunk;
  }
}

void Maker::array2d() {
  for (int d = 0; d < 2; ++d) {
    need("base", r_.bases[d], INT32_MAX / 2);
    need("range", r_.ranges[d], INT32_MAX / 2);
  }
  // Only one row is in the buffer at a time, so just the row length is held to 65536 values; the
  // number of rows is not.
  need("row length", r_.ranges[1], kBufsize);
  const int xhi = r_.bases[0] + r_.ranges[0], yhi = r_.bases[1] + r_.ranges[1];
  if (trace_ >= 1) {
    fprintf(stderr, ">>ARRAY2D:\n");
    fprintf(stderr, ">>QXcreate2dSpectrum(\"%s\",0,%d,0,%d,0,%d);\n", name_.c_str(), xhi, yhi, r_.prec);
    fprintf(stderr, "prec = %d\n", r_.prec);
  }
  // The spectrum starts at 0 in both directions, while the data is written at its base: x base 2
  // and range 3 make 5 rows, of which 2..4 are filled.
  check(qx_.create2d(name_.c_str(), 0, xhi, 0, yhi, 0, r_.prec));
  for (int x = r_.bases[0]; x < xhi; ++x) {
    if (trace_ >= 3) fprintf(stderr, "ix=%d\n", x);
    clear(kBufferBytes);
    if (r_.prec != 5 && r_.prec != 6) {
      fflush(stdout);
      fprintf(stderr, "spectrum prec error\n");
      throw Exit{8};
    }
    if (!read_values(r_.prec, r_.ranges[1])) sort_bug(1);
    if (trace_ >= 3)
      fprintf(stderr, ">>QXwrite2dSpectrum(\"%s\",%d,1,%d,%d,data,%d);\n", name_.c_str(), x, r_.bases[1],
              r_.ranges[1], r_.prec);
    check(qx_.write2d(name_.c_str(), x, 1, r_.bases[1], r_.ranges[1], buffer_.data(), r_.prec));
  }
}

void Maker::array3d() {
  for (int d = 0; d < 3; ++d) {
    need("base", r_.bases[d], INT32_MAX / 2);
    need("range", r_.ranges[d], INT32_MAX / 2);
  }
  need("column length", r_.ranges[2], kBufsize);
  if (trace_ >= 1) {
    fprintf(stderr, ">>ARRAY3D:\n");
    fprintf(stderr, ">>QXcreateSpectrum(\"%s\",3,bases,ranges,0,%d);\n", name_.c_str(), r_.prec);
    fprintf(stderr, "prec = %d\n", r_.prec);
  }
  // Unlike the 1-D and 2-D arrays, this one is created with its own bases, not from 0. Any result
  // other than 0 is taken as a failure here.
  if (qx_.create(name_.c_str(), 3, r_.bases, r_.ranges, 0, r_.prec) != 0) setup_error();
  for (int x = r_.bases[0]; x < r_.bases[0] + r_.ranges[0]; ++x) {
    if (trace_ >= 3) fprintf(stderr, "ix=%d\n", x);
    for (int y = r_.bases[1]; y < r_.bases[1] + r_.ranges[1]; ++y) {
      clear(kBufferBytes);
      if (r_.prec != 5 && r_.prec != 6) {
        fflush(stdout);
        fprintf(stderr, "spectrum prec error\n");
        throw Exit{8};
      }
      if (!read_values(r_.prec, r_.ranges[2])) sort_bug(1);
      // A box one channel wide in x and y, so each write places one column along z. The stream
      // must therefore have z running fastest, then y, then x.
      const int bases[3] = {x, y, r_.bases[2]}, ranges[3] = {1, 1, r_.ranges[2]};
      if (trace_ >= 3)
        fprintf(stderr, ">>QXwriteSpectrum(\"%s\",3,{%d,%d,%d},{1,1,%d},data,%d);\n", name_.c_str(), x, y,
                r_.bases[2], r_.ranges[2], r_.prec);
      check(qx_.write(name_.c_str(), 3, bases, ranges, buffer_.data(), r_.prec));
    }
  }
}

void Maker::gatearray() {
  for (int d = 0; d < 2; ++d) {
    need("base", r_.bases[d], INT32_MAX / 2);
    need("range", r_.ranges[d], kBufferBytes / 2);
  }
  // Multiplied in 64 bits: two ranges of 131072 each pass the checks above, but their product,
  // 17179869184, does not fit an int.
  const long long count = static_cast<long long>(r_.ranges[0]) * r_.ranges[1];
  need("limit count", count, kBufferBytes / 2);
  if (trace_ >= 1) {
    fprintf(stderr, ">>GATEARRAY:\n");
    fprintf(stderr, ">>QXcreate2dSpectrum(\"%s\",%d,%d,%d,%d,0,3);\n", name_.c_str(), r_.bases[0], r_.ranges[0],
            r_.bases[1], r_.ranges[1]);
  }
  check(qx_.create2d(name_.c_str(), r_.bases[0], r_.ranges[0], r_.bases[1], r_.ranges[1], 0, 3));
  clear(kBufferBytes);
  int16_t* limits = reinterpret_cast<int16_t*>(buffer_.data());
  // Limits are read in pairs, and an odd count leaves a single one at the end: for 5, the steps
  // are 0, 2 and 4, and the last reads one number. The count check above keeps i + 1 inside the
  // buffer.
  for (int i = 0; i < count; i += 2) {
    const int want = count - i >= 2 ? 2 : 1;
    int lo = 0, hi = 0;
    const int got = want == 2 ? fscanf(in_, "%d %d", &lo, &hi) : fscanf(in_, "%d", &lo);
    if (got != want) sort_bug(1);
    // Stored as signed 16-bit values, so limits outside -32768..32767 do not keep their value.
    limits[i] = static_cast<int16_t>(lo);
    if (want == 2) limits[i + 1] = static_cast<int16_t>(hi);
    if (trace_ >= 2)
      fprintf(stderr, "([%d]%hx [%d]%hx)\n", i, static_cast<unsigned short>(limits[i]), i + 1,
              static_cast<unsigned short>(want == 2 ? limits[i + 1] : 0));
    if (trace_ >= 3)
      fprintf(stderr, "([%d]%hd [%d]%hd)\n", i, limits[i], i + 1, static_cast<short>(want == 2 ? limits[i + 1] : 0));
  }
  if (trace_ >= 2)
    fprintf(stderr, ">>QXwrite2dSpectrum(\"%s\",%d,%d,%d,%d,data,3);\n", name_.c_str(), r_.bases[0], r_.ranges[0],
            r_.bases[1], r_.ranges[1]);
  check(qx_.write2d(name_.c_str(), r_.bases[0], r_.ranges[0], r_.bases[1], r_.ranges[1], limits, 3));
}

// Once the path is settled, the record loop has no end of its own: it leaves through a thrown
// Exit, with 0 from the header read at the end of input and 8 on errors.
int Maker::run(int argc, char** argv) {
  try {
    printf("ZQsort map creation version %s ...\n", kVersion);
    if (trace_ >= 1) fprintf(stderr, "bufsize=%d\n", kBufsize);
    qx_.setSpectrumDebug(1);
    bool given = false;
    for (int i = 1; i < argc; ++i) {
      if (strncmp(argv[i], "-d", 2) != 0) continue;
      path_ = argv[i] + 2;
      given = true;
      if (trace_ >= 1) fprintf(stderr, "Setting spectrum path to $%s$:\n", path_.c_str());
      check(qx_.setSpectrumPath(path_.c_str()));
    }
    if (!given) {
      const char* pwd = getenv("PWD");
      if (!pwd) {
        fflush(stdout);
        fprintf(stderr, "\a>>>error: unable to set spectrum path\n");
        return 8;
      }
      // The default path is not passed to the library; it takes effect only as the front part of
      // each spectrum's name.
      path_ = pwd;
      if (trace_ >= 1) fprintf(stderr, "Setting default spectrum path to $%s$:\n", path_.c_str());
    }

    for (record_ = 1;; ++record_) {
      read_header();
      if (trace_ >= 2)
        printf("%s/%s/%2d/%5d/%5d/%5d/%5d/%5d/%5d/%10d/\n", r_.datatype, r_.mapname, r_.prec, r_.bases[0], r_.bases[1],
               r_.bases[2], r_.ranges[0], r_.ranges[1], r_.ranges[2], r_.nbytes);
      std::string lower = r_.mapname;
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      // Only the map's name is cut, not the path. Names that differ only in case or after
      // character 31 share one spectrum, and the later record replaces the earlier.
      if (lower.size() > kMaxNameChars) lower.resize(kMaxNameChars);
      name_ = path_ + "/" + lower;
      if (trace_ >= 1) {
        fprintf(stderr, "filename: %s\n", name_.c_str());
        fprintf(stderr, "bases[0],[1],[2] = %d, %d, %d\n", r_.bases[0], r_.bases[1], r_.bases[2]);
        fprintf(stderr, "ranges[0],[1],[2] = %d, %d, %d\n", r_.ranges[0], r_.ranges[1], r_.ranges[2]);
      }
      static const struct {
        const char* word;
        void (Maker::*make)();
      } kinds[] = {{"MAPBITMASK", &Maker::mapbitmask}, {"MAP1D", &Maker::map1d},         {"MAP2D", &Maker::map2d},
                   {"ARRAY1D", &Maker::array1d},       {"ARRAY2D", &Maker::array2d},     {"ARRAY3D", &Maker::array3d},
                   {"GATEARRAY", &Maker::gatearray}};
      void (Maker::*make)() = nullptr;
      for (const auto& k : kinds)
        if (strcmp(r_.datatype, k.word) == 0) make = k.make;
      // An unknown keyword ends the run before the delete below, so the spectrum of that name is
      // left as it was.
      if (!make) sort_bug(3);
      // The result is not checked, so a spectrum that does not exist yet does not stop the run. It
      // has to come before the maker, which creates the spectrum anew.
      qx_.deleteSpectrum(name_.c_str());
      (this->*make)();
      fflush(stdout);
    }
  } catch (const Exit& e) {
    fflush(stdout);
    return e.status;
  }
}

}  // namespace

// The Maker lives for this one call and keeps only a reference to the spectra object. The stream
// is read but not closed; it stays the caller's.
int run(int argc, char** argv, FILE* in, int trace, Spectra& spectra) {
  Maker maker(in, trace, spectra);
  return maker.run(argc, argv);
}

}  // namespace zqmapmake
