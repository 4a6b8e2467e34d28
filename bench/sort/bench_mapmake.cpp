// ZQmapmake's MAP2D record: the time to rasterise an N x N map (default
// 1024) of 16 small and of 2 large 32-point polygons, in process with the
// spectrum calls left out, as a ratio to testing every cell of the map
// against every polygon with inpoly in the same run (the rasteriser's
// result is the same; it skips the cells outside a polygon's bounding box).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inpoly.h"
#include "mapmake.h"

namespace {

using plosk::gates::window;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class Null : public zqmapmake::Spectra {
 public:
  int setSpectrumDebug(int) override { return 0; }
  int setSpectrumPath(const char*) override { return 0; }
  int deleteSpectrum(const char*) override { return 0; }
  int create2d(const char*, int, int, int, int, int, int) override { return 0; }
  int write2d(const char*, int, int, int, int, const void* data, int) override {
    sum += static_cast<const unsigned char*>(data)[0];
    return 0;
  }
  unsigned long sum = 0;
};

std::vector<std::vector<window>> circles(int n, int count, int radius) {
  std::vector<std::vector<window>> out;
  for (int i = 0; i < count; ++i) {
    const int cx = (i % 4 + 1) * n / 5, cy = (i / 4 % 4 + 1) * n / 5;
    std::vector<window> p;
    for (int k = 0; k < 32; ++k) {
      const double a = 2 * M_PI * k / 32;
      p.push_back({static_cast<int>(cx + radius * std::cos(a)), static_cast<int>(cy + radius * std::sin(a))});
    }
    out.push_back(p);
  }
  return out;
}

void figure(int n, const char* what, const std::vector<std::vector<window>>& polygons) {
  std::string input = "MAP2D bench 0 0 0 0 " + std::to_string(n) + " " + std::to_string(n) + " 0 0\n";
  for (const auto& p : polygons) {
    input += std::to_string(p.size());
    for (const window& w : p) input += " " + std::to_string(w.x) + " " + std::to_string(w.y);
    input += "\n";
  }
  input += "0\n";
  FILE* in = fmemopen(input.data(), input.size(), "r");
  Null spectra;
  char a0[] = "ZQmapmake", a1[] = "-d/bench";
  char* argv[] = {a0, a1, nullptr};
  FILE* saved = stdout;
  FILE* saved_err = stderr;
  stdout = fopen("/dev/null", "w");
  stderr = stdout;  // the overlap warnings
  auto t0 = std::chrono::steady_clock::now();
  const int status = zqmapmake::run(2, argv, in, 0, spectra);
  const double made = seconds_since(t0);
  fclose(stdout);
  stdout = saved;
  stderr = saved_err;
  fclose(in);
  if (status != 0) {
    fprintf(stderr, "bench: ZQmapmake failed (%d)\n", status);
    exit(1);
  }
  t0 = std::chrono::steady_clock::now();
  std::vector<unsigned char> row(static_cast<size_t>(n));
  unsigned long sum = 0;
  for (int x = 0; x < n; ++x) {
    std::fill(row.begin(), row.end(), 0);
    for (size_t g = 0; g < polygons.size(); ++g)
      for (int y = 0; y < n; ++y)
        if (plosk::gates::inpoly(static_cast<int>(polygons[g].size()), polygons[g].data(), x, y) >= 0)
          row[y] = static_cast<unsigned char>(g + 1);
    sum += row[0];
  }
  const double every = seconds_since(t0);
  if (sum != spectra.sum) fprintf(stderr, "bench: the two rasters differ\n");
  printf("ZQmapmake MAP2D %dx%d, %s: %.3f x testing every cell\n", n, n, what, made / every);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 1024;
  figure(n, "16 polygons of radius n/20", circles(n, 16, n / 20));
  figure(n, "2 polygons of radius n/3", circles(n, 2, n / 3));
  return 0;
}
