// QXmatadd: the first matrix minus the second, channel by channel, into a
// new matrix of the same geometry.  The three names (spectrum files of the
// current directory) are read from standard input, one a line.
//
// An existing output is never touched, and inputs that cannot be combined
// (different geometry or type, not two-dimensional, a type other than
// signed 8, 16 or 32 bits) are refused before anything is created.  Results
// outside the type's range are reported with absolute coordinates and
// stored in the type's low bits.  Rows are read and written at the
// matrix's own channels (its bases).  Exit status 0, 8 on any failure.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "plosk_cli.h"
#include "qx.h"
#include "qxtool.h"

namespace {

// Subtracts one two-dimensional spectrum from another row by row, so memory holds three rows at a
// time and not whole matrices. main connects to the experiment, reads and checks the input names,
// prints both geometries and refuses a mismatched pair before it creates the output. It then picks
// a combine_rows instance by type code, which reads one row of each input, lets combine subtract
// and report, and writes the result. Failures past the argument check end in fail, which exits at
// once, so rows written before a later error stay in the output.
constexpr const char* kVersion = "1.0";
constexpr size_t kMaxName = 127;
// Factor applied to the second matrix in combine: channels 5 and 7 give 5 + (-1 * 7) = -2.
constexpr int optype = -1;  // the second matrix is subtracted

int trace = 0;

[[noreturn]] void fail() {
  fflush(stdout);
  exit(8);
}

// The first word of the next line of standard input.
std::string read_name(const char* prompt) {
  printf("%s", prompt);
  fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) {
    fprintf(stderr, "Error reading matrix file name\n");
    fail();
  }
  // The carriage return counts as a blank, so lines with CRLF endings give the same name as plain
  // ones.
  const size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string::npos) {
    fprintf(stderr, "Error reading matrix file name\n");
    fail();
  }
  // When no blank follows the word, find_first_of gives npos; npos - start is still longer than
  // the rest of the line, and substr clamps it. For "  m1 x" start is 2, the next blank is at 4,
  // and the word is "m1".
  const std::string word = line.substr(start, line.find_first_of(" \t\r", start) - start);
  if (word.size() > kMaxName) {
    fprintf(stderr, "Error reading matrix file name\n");
    fail();
  }
  return word;
}

void must_exist(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) {
    // Saved first, because fflush may change errno before strerror uses it.
    const int e = errno;
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", name.c_str(), strerror(e));
    fail();
  }
}

// Index 0 of the arrays is x, 1 is y and 2 the third axis. The zero defaults give main's table
// defined values for an axis that the inquiry leaves unset.
struct Matrix {
  std::string name;
  int dim = 0, bases[3] = {}, ranges[3] = {}, layout = 0, type = 0;
};

[[noreturn]] void read_error(const std::string& name) {
  fflush(stdout);
  fprintf(stderr, ">>>QX error reading spectrum '%s' @%4X: %s\n", name.c_str(), QXerrno, QXerrorMessage(QXerrno));
  fail();
}

void inquire(Matrix& m) {
  if (QXinquireSpectrum(m.name.c_str(), &m.dim, m.bases, m.ranges, &m.layout, &m.type) != 0) read_error(m.name);
}

// Compares just the axes that dim says exist, from the last to the first. The layout is not
// compared; the output takes that of the first matrix.
bool different(const Matrix& a, const Matrix& b) {
  if (a.dim != b.dim || a.type != b.type) return true;
  if (a.dim == 3 && (a.bases[2] != b.bases[2] || a.ranges[2] != b.ranges[2])) return true;
  if (a.dim >= 2 && (a.bases[1] != b.bases[1] || a.ranges[1] != b.ranges[1])) return true;
  return a.bases[0] != b.bases[0] || a.ranges[0] != b.ranges[0];
}

// Wide must hold any difference of two T values, and the overflow format must match Wide (%ld for
// long, %d for int). For int8_t the extreme is -128 - 127 = -255, which int holds; int32_t reaches
// -4294967295 and needs a 64-bit long.
template <class T, class Wide>
void combine(const Matrix& m, int x, const std::vector<T>& first, const std::vector<T>& second, std::vector<T>& out,
             Wide low, Wide high, const char* overflow) {
  for (size_t y = 0; y < out.size(); ++y) {
    // The second value is widened before it is multiplied: negating -2147483648 would overflow a
    // 32-bit int.
    const Wide v = static_cast<Wide>(first[y] + optype * static_cast<Wide>(second[y]));
    if (v > high || v < low) printf(overflow, m.bases[0] + x, m.bases[1] + static_cast<int>(y), v);
    // Narrowing comes after the range check, so the message shows the true result. With int8_t,
    // 100 - (-100) = 200 is reported and stored as 200 - 256 = -56.
    out[y] = static_cast<T>(v);
  }
}

template <class T, class Wide>
void combine_rows(const Matrix& a, const Matrix& b, const std::string& output, Wide low, Wide high,
                  const char* overflow) {
  // One row is ranges[1] channels long; the size of out drives the loop in combine, so the three
  // buffers must stay equally long.
  const size_t n = static_cast<size_t>(a.ranges[1]);
  std::vector<T> first(n), second(n), out(n);
  for (int x = 0; x < a.ranges[0]; ++x) {
    // The library gets the absolute row, while combine and the trace get x counted from 0. combine
    // adds bases[0] itself, so handing it row would count the base twice.
    const int row = a.bases[0] + x;
    if (QXread2dSpectrum(a.name.c_str(), row, 1, a.bases[1], a.ranges[1], first.data(), a.type) != 0)
      read_error(a.name);
    if (QXread2dSpectrum(b.name.c_str(), row, 1, b.bases[1], b.ranges[1], second.data(), b.type) != 0)
      read_error(b.name);
    combine<T, Wide>(a, x, first, second, out, low, high, overflow);
    if (trace >= 1) printf("Writing row: %d\n", x);
    if (QXwrite2dSpectrum(output.c_str(), row, 1, a.bases[1], a.ranges[1], out.data(), a.type) != 0) {
      fflush(stdout);
      fprintf(stderr, "QXwrite2dSpectrum %s error\n", output.c_str());
      fail();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: QXmatadd   (no arguments)\n"
                    "Asks on standard input for two matrix spectra and a new output matrix and writes the\n"
                    "first minus the second into it (the experiment of EXPERIMENTDIR).  Status 0, 8 on any\n"
                    "error.\n");
  if (argc > 1) plosk::cli::refuse(8, "takes no arguments (the names are asked for): %s", argv[1]);
  printf("ZQsort matrix addition program version %s ...\n", kVersion);
  trace = sorttools::trace_from_env("TRACE");
  if (trace) fprintf(stderr, "setting trace=%d\n", trace);

  if (!sorttools::connect_experiment(sorttools::experiment_directory(), sorttools::capability_file(), trace)) fail();
  // must_exist and the lstat below resolve names against the process's working directory, so PWD
  // has to name that same directory for both to mean one file.
  if (const char* pwd = getenv("PWD")) QXsetSpectrumPath(pwd);

  Matrix a, b;
  a.name = read_name("First matrix file name?\n");
  must_exist(a.name);
  b.name = read_name("Second matrix file name?\n");
  must_exist(b.name);
  inquire(a);
  inquire(b);

  // Printed ahead of the checks, so that a refused pair still shows where its properties differ.
  printf("           Matrix 1                    Matrix 2\n");
  printf("------------------------------------------------\n");
  printf("Dimension  %8d                    %8d\n", a.dim, b.dim);
  printf("Xbase      %8d                    %8d\n", a.bases[0], b.bases[0]);
  printf("Xrange     %8d                    %8d\n", a.ranges[0], b.ranges[0]);
  printf("Ybase      %8d                    %8d\n", a.bases[1], b.bases[1]);
  printf("Yrange     %8d                    %8d\n", a.ranges[1], b.ranges[1]);
  printf("Precision  %8d                    %8d\n", sorttools::precision_bits(a.type),
         sorttools::precision_bits(b.type));
  printf("------------------------------------------------\n");

  if (a.dim < 1 || a.dim > 3) {
    fflush(stdout);
    fprintf(stderr, "unknown spectrum dimension: sdim1=%d\n", a.dim);
    fail();
  }
  if (different(a, b)) {
    fflush(stdout);
    fprintf(stderr, "Matrices have different properties... cannot be added\n");
    fail();
  }
  if (a.dim != 2) {
    fflush(stdout);
    fprintf(stderr, "Matrices are not two-dimensional... cannot be added\n");
    fail();
  }
  // Testing a.type is enough, since different has already established that both types are equal.
  // The codes must match the switch at the end: a code accepted here without its own case there
  // would be handled as int8_t.
  if (a.type != 1 && a.type != 3 && a.type != 5) {
    printf("Unknown spectrum type: %d\n", a.type);
    fail();
  }

  const std::string output = read_name("Output matrix file name?\n");
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link also counts as existing. Errors other
  // than ENOENT, such as a directory that may not be searched, refuse the name too.
  if (lstat(output.c_str(), &st) == 0 || errno != ENOENT) {
    fflush(stdout);
    fprintf(stderr, "File '%s' already exists.... exiting\n", output.c_str());
    fail();
  }
  if (trace >= 1)
    printf("QXcreate2dSpectrum(\"%s\",%d,%d,%d,%d,%d,%d)\n", output.c_str(), a.bases[0], a.ranges[0], a.bases[1],
           a.ranges[1], a.layout, a.type);
  if (QXcreate2dSpectrum(output.c_str(), a.bases[0], a.ranges[0], a.bases[1], a.ranges[1], a.layout, a.type) != 0) {
    const std::string error = sorttools::QXinquireError();
    char report[QX_MAX_NAME] = "";
    QXspectrumErrorReport(output.c_str(), report);
    fflush(stdout);
    fprintf(stderr, "QXspectrumErrorReport: %s\n%s", report, error.c_str());
    fail();
  }
  if (QXwriteInformation(output.c_str(), 1, "TARQUEN matadd matrix") != 0) {
    fflush(stdout);
    fputs(sorttools::QXinquireError().c_str(), stderr);
    fail();
  }
  printf("Combining matrices into file %s...\n", output.c_str());

  switch (a.type) {
    case 3:
      combine_rows<int16_t, long>(a, b, output, -32768, 32767, ">>>overflow at (x=%d,y=%d) [%ld]\n");
      break;
    case 5:
      combine_rows<int32_t, long>(a, b, output, INT32_MIN, INT32_MAX, ">>>overflow at (x=%d,y=%d) [%ld]\n");
      break;
    default:
      combine_rows<int8_t, int>(a, b, output, -128, 127, ">>>overflow at (x=%d,y=%d) [%d]\n");
      break;
  }
  printf("Done.\n");
  return 0;
}
