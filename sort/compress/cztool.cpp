#include "cztool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "czblock.h"
#include "fdio.h"

namespace cz {

bool open_tool_files(const std::string& in_name, const std::string& out_name, int& in, int& out) {
  in = ::open(in_name.c_str(), O_RDONLY);
  if (in < 0) {
    std::perror(("Input File open " + in_name).c_str());
    return false;
  }
  out = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    std::perror(("Output File open " + out_name).c_str());
    ::close(in);
    return false;
  }
  return true;
}

bool write_output(int fd, const void* p, std::size_t n) {
  if (blockfile::write_full(fd, p, n)) return true;
  std::perror("Output File read");
  return false;
}

void tool_finished(int blocks) {
  do_compress_tidy();
  std::printf("Compression finished after %d blocks\n", blocks);
  std::fflush(stdout);
}

}  // namespace cz
