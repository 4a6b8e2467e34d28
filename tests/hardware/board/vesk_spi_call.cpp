// Calls the SPI layer that the Adc9252Link package's shared object exports,
// as a C caller of the shared object does (without Tcl): one call per line
// of standard input, its answer on standard output.
//
//   vesk_spi_call LIBRARY < calls
//
// Calls (numbers in C notation): open_adcs, open_clks, close_adcs,
// adc_write CHIP ADDRESS COUNT BYTE..., adc_read CHIP ADDRESS COUNT,
// write_func CHIP ADDRESS MASK TRANSFER COUNT BYTE...,
// read_func CHIP ADDRESS MASK COUNT, clk_write CHIP WORD, clk_init,
// adc_reset.  Answers "rc N", reads "rc N data HH ..".
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void* library = nullptr;

template <class F>
F* function(const char* name) {
  void* f = dlsym(library, name);
  if (f == nullptr) {
    std::fprintf(stderr, "vesk_spi_call: %s not exported\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F*>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vesk_spi_call LIBRARY < calls\n");
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "vesk_spi_call: %s\n", dlerror());
    return 2;
  }
  using Void = int();
  using Write = int(int, int, int, const unsigned char*);
  using Read = int(int, int, int, unsigned char*);
  using WriteFunc = int(int, int, int, int, int, const unsigned char*);
  using ReadFunc = int(int, int, int, int, unsigned char*);
  using Clock = int(int, unsigned);
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string call;
    if (!(in >> call)) continue;
    std::vector<long> n;
    for (std::string w; in >> w;) n.push_back(std::strtol(w.c_str(), nullptr, 0));
    auto arg = [&](size_t i) { return i < n.size() ? static_cast<int>(n[i]) : 0; };
    std::vector<unsigned char> bytes;
    int rc = 0;
    int read = -1;  // bytes read into `bytes`
    unsigned char data[8] = {};
    auto tail = [&](size_t from) {
      for (size_t i = from; i < n.size(); ++i) bytes.push_back(static_cast<unsigned char>(n[i]));
      bytes.resize(8);
      return bytes.data();
    };
    if (call == "open_adcs") rc = function<Void>("vesk_spi_open_adcs")();
    else if (call == "open_clks") rc = function<Void>("vesk_spi_open_clks")();
    else if (call == "close_adcs") rc = function<Void>("vesk_spi_close_adcs")();
    else if (call == "clk_init") rc = function<Void>("vesk_spi_clk_init")();
    else if (call == "adc_reset") rc = function<Void>("vesk_spi_adc_reset")();
    else if (call == "adc_write") rc = function<Write>("vesk_spi_adc_write")(arg(0), arg(1), arg(2), tail(3));
    else if (call == "write_func")
      rc = function<WriteFunc>("vesk_spi_adc_write_adc_func")(arg(0), arg(1), arg(2), arg(3), arg(4), tail(5));
    else if (call == "adc_read") rc = function<Read>("vesk_spi_adc_read")(arg(0), arg(1), arg(2), data), read = arg(2);
    else if (call == "read_func")
      rc = function<ReadFunc>("vesk_spi_adc_read_adc_func")(arg(0), arg(1), arg(2), arg(3), data), read = arg(3);
    else if (call == "clk_write") rc = function<Clock>("vesk_spi_clk_write")(arg(0), static_cast<unsigned>(n.size() > 1 ? n[1] : 0));
    else {
      std::fprintf(stderr, "vesk_spi_call: unknown call %s\n", call.c_str());
      return 2;
    }
    std::printf("rc %d", rc);
    if (rc == 0 && read > 0 && read <= 8) {
      std::printf(" data");
      for (int i = 0; i < read; ++i) std::printf(" %02x", data[i]);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
