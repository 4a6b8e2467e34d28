// Zestrel: fits peaks in a range of channels of a one-dimensional spectrum
// of the current experiment (libpendro over libqx) and writes the report
// and the curves as one brace-delimited list on standard output.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "args.h"
#include "pendro.h"
#include "plosk_cli.h"
#include "program.h"

namespace {

class ExperimentInput : public plosk::fit::SpectrumInput {
 public:
  int sexpt() override {
    int status = -1;
    sexpt_(&status);
    return status;
  }
  int sname(const char* name, int length, int& id) override {
    int status = -1;
    id = 0;
    sname_(&id, name, &length, &status, static_cast<int>(strlen(name)));
    return status;
  }
  int srtit(int id) override {
    char title[256];
    int length = 132, status = -1;
    srtit_(&id, title, &length, &status, sizeof title);
    return status;
  }
  int sinq(int id, int& xFirst, int& xLength, int& yFirst, int& yLength) override {
    float value = 0;
    int status = -1;
    sinq_(&id, &xFirst, &xLength, &yFirst, &yLength, &value, &status);
    return status;
  }
  int sread(int id, int first, int count, int32_t* counts) override {
    const int zero = 0, four = 4;
    int status = -1;
    sread_(&id, &first, &count, &zero, &zero, counts, &four, &status);
    return status;
  }
  // A name that no resource claims and that is a file: libqx reads it
  // from disc whether an experiment is connected or not.
  bool disc_file(const std::string& name) override {
    struct stat st;
    return !name.empty() && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  std::string serror() override {
    char text[128];
    int length = 0;
    serror_(text, &length, sizeof text);
    return std::string(text, static_cast<size_t>(length > 0 ? length : 0));
  }
};

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, plosk::fit::usage_text("Zestrel"));
  plosk::fit::setargs(argc, argv);
  ExperimentInput input;
  std::string out, err;
  const int status = plosk::fit::zestrel(input, out, &err);
  // The whole list is written at the end, so a run never leaves half of it.
  if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) return 8;
  // After the message it explains (the usage, the limit outside the spectrum).
  fputs(err.c_str(), stderr);
  return status;
}
