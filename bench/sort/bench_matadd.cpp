// Whole-process figure of QXmatadd: the time to subtract two N x N 16-bit
// matrix files (default 4096) into a third, as a ratio to a plain loop in
// the same run that reads both files whole, subtracts and writes the result
// (the floor of the work: the same bytes read and written once).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport.h"

using namespace plosk::test;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<char> slurp(const std::string& path) {
  std::vector<char> data;
  const int fd = open(path.c_str(), O_RDONLY);
  char buf[1 << 16];
  for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) data.insert(data.end(), buf, buf + n);
  if (fd >= 0) close(fd);
  return data;
}

// Reads both files, subtracts the counts behind the 512-byte header and
// writes header and counts to `out`.
void floor_loop(const std::string& a, const std::string& b, const std::string& out) {
  const std::vector<char> x = slurp(a), y = slurp(b);
  std::vector<char> z(x);
  for (size_t i = 512; i + 1 < z.size() && i + 1 < y.size(); i += 2) {
    int16_t p, q;
    memcpy(&p, &x[i], 2);
    memcpy(&q, &y[i], 2);
    const int16_t d = static_cast<int16_t>(p - q);
    memcpy(&z[i], &d, 2);
  }
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, z.data(), z.size()) != static_cast<ssize_t>(z.size())) fprintf(stderr, "bench: write\n");
  if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string n = argc > 1 ? argv[1] : "4096";
  TempDir dir;
  write_file(dir.file("capabilities"), "qx-capabilities 1\n");
  for (const char* m : {"a", "b"}) {
    // The same counts in both: the result is all zeros, so no overflow
    // line is printed and the figure is the row traffic.
    const std::string seed = "1";
    if (run({bin_path("specfile"), "create", dir.file(m), "--dim", "2", "--base", "0,0", "--range", n + "," + n,
             "--type", "3"})
                .status != 0 ||
        run({bin_path("specfile"), "set-counts", dir.file(m), "1", "seed", seed}).status != 0) {
      fprintf(stderr, "bench: cannot make the matrices\n");
      return 1;
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  floor_loop(dir.file("a"), dir.file("b"), dir.file("floor"));
  const double floor = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  const RunResult r = run({"/usr/bin/env", "-u", "TRACE", "-C", dir.path(), "PWD=" + dir.path(),
                           "EXPERIMENTDIR=" + dir.path(), bin_path("QXmatadd")},
                          "a\nb\nout\n", std::chrono::minutes(10));
  const double matadd = seconds_since(t0);
  if (r.status != 0) {
    fprintf(stderr, "bench: QXmatadd failed: %s\n", r.err.c_str());
    return 1;
  }
  printf("QXmatadd %sx%s 16-bit: %.2f x the read-subtract-write floor\n", n.c_str(), n.c_str(), matadd / floor);
  return 0;
}
