// Fuzz entry point of the program's command line: the input is split into
// arguments at newlines and run through the whole flow (options, checks,
// fit, output) on a spectrum in memory.  Built with a small driver that runs
// each file named on its command line, so the seed corpus runs as a test;
// linked with -fsanitize=fuzzer instead of the driver it fuzzes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "args.h"
#include "fake_input.h"
#include "program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"Zestrel"};
  std::string arg;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += static_cast<char>(data[i]);
    }
  }
  if (!arg.empty()) args.push_back(arg);
  if (args.size() > 200) args.resize(200);  // the fit, not argv's length, is under test
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  plosk::fit::setargs(static_cast<int>(argv.size()), argv.data());
  static plosk::fit::test::FakeInput input;
  std::string out;
  const int status = plosk::fit::zestrel(input, out);
  // Either one message line or the whole list.
  if (status == 8 && (out.empty() || out.find('\n') != out.size() - 1)) __builtin_trap();
  if (status == 0 && (out.rfind("{\n", 0) != 0 || out.find("\n} \n") == std::string::npos)) __builtin_trap();
  return 0;
}
