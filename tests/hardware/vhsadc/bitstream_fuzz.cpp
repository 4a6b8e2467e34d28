// Fuzz entry point of the bitstream loader: the input is a bitstream file,
// parsed for its part name and loaded into a simulated DOV-OVE board whose
// FPGA is a "4vlx100".  The parse answers 0 or 8 and keeps its part name
// within the four fields it reads; the load answers 8 exactly when the
// parse does, and hands the driver the whole file, behind its size, only
// for a part name that names the board's part.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dovove.h"
#include "dovove_internal.h"
#include "fuzz_support.h"
#include "vhsadac_sim.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bitstream_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plosk::fuzz::QuietStdout quiet;
  std::string part;
  const int parsed = dovove::detail::bitstreamPart({data, size}, part);
  require(parsed == 0 || parsed == 8, "parse result");
  require(part.size() <= 4 * 255, "part name beyond four fields");

  static const std::string path = plosk::fuzz::scratch_dir() + "/input.bit";
  FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr, "scratch file");
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  vhsadac_sim::reset("board 0 141\nstatus 0 0x1234\nquiet");
  dovove::resetBoardList();
  dovove::Vhsadac16_Open();
  const int loaded = dovove::Vhsadac16_FpgaLoad(dovove::getBoardHandle(0, 0), path.c_str());
  require((loaded == 8) == (parsed == 8), "load and parse disagree on the file");
  const std::vector<uint8_t> sent = vhsadac_sim::last_bitstream(0);
  if (parsed == 0 && part.find("4vlx100") != std::string::npos) {
    require(loaded == 0x1234, "a matching bitstream was not loaded");
    require(sent == std::vector<uint8_t>(data, data + size), "the driver got other bytes");
  } else {
    require(sent.empty(), "a refused bitstream reached the driver");
    require(loaded == 7 || loaded == 8, "refusal code");
  }
  return 0;
}
