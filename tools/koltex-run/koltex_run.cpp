// koltex-run: the peak fitter's developer harness.  Fits counts from a text
// file with Zestrel's options and prints exactly what Zestrel prints; the
// -spectrum option names the file.
//
//   koltex-run -spectrum FILE -limit LO HI -peaks ... -widths ... [Zestrel's other options]
//
// FILE holds whitespace-separated integers: the first channel, then the
// counts of that channel and the following ones.  Exit status as Zestrel's.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "args.h"
#include "plosk_cli.h"
#include "program.h"

namespace {

class FileInput : public plosk::fit::SpectrumInput {
 public:
  int sexpt() override { return 0; }
  int sname(const char* name, int length, int& id) override {
    const std::string path(name, static_cast<size_t>(length));
    std::ifstream in(path);
    if (!in) return fail("cannot open " + path + ": " + strerror(errno));
    std::string token;
    bool have_first = false;
    counts_.clear();
    while (in >> token) {
      char* end = nullptr;
      errno = 0;
      const long long v = strtoll(token.c_str(), &end, 10);
      if (*end || errno || v < INT32_MIN || v > INT32_MAX) return fail("not an integer in " + path + ": " + token);
      if (!have_first) first_ = static_cast<int>(v), have_first = true;
      else if (counts_.size() >= kMaxValues) return fail("too many counts in " + path);
      else counts_.push_back(static_cast<int32_t>(v));
    }
    if (!have_first) return fail("no first channel in " + path);
    id = 1;
    return 0;
  }
  int srtit(int) override { return 0; }
  int sinq(int, int& xFirst, int& xLength, int& yFirst, int& yLength) override {
    xFirst = first_;
    xLength = static_cast<int>(counts_.size());
    yFirst = yLength = 0;
    return 0;
  }
  int sread(int, int first, int count, int32_t* counts) override {
    const long long from = static_cast<long long>(first) - first_;
    if (from < 0 || count < 0 || from + count > static_cast<long long>(counts_.size()))
      return fail("channels outside the counts");
    for (int i = 0; i < count; ++i) counts[i] = counts_[static_cast<size_t>(from + i)];
    return 0;
  }
  std::string serror() override { return error_; }

 private:
  static constexpr size_t kMaxValues = 1 << 24;
  int fail(const std::string& text) {
    error_ = text;
    return 1;
  }
  int first_ = 0;
  std::vector<int32_t> counts_;
  std::string error_;
};

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    plosk::fit::usage_text("koltex-run") +
                        "-spectrum names a text file: the first channel, then the counts.\n");
  plosk::fit::setargs(argc, argv);
  FileInput input;
  std::string out, err;
  const int status = plosk::fit::zestrel(input, out, &err);
  if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) return 8;
  // After the message it explains (the usage, the limit outside the spectrum).
  fputs(err.c_str(), stderr);
  return status;
}
