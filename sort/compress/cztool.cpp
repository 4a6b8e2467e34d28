#include "cztool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "czblock.h"
#include "plosk_cli.h"
#include "fdio.h"

namespace cz {

const char* tool_argument(int argc, char** argv, const char* usage) {
  plosk::cli::usage(argc, argv, std::string("usage: ") + usage + "\n");
  if (argc < 2) plosk::cli::refuse(8, "no file");
  if (argc > 2) plosk::cli::refuse(8, "one file only: %s", argv[2]);
  if (argv[1][0] == '-') plosk::cli::refuse(8, "unknown option %s", argv[1]);
  return argv[1];
}

int open_tool_files(const std::string& in_name, OutputFile& out) {
  int in = ::open(in_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::perror(("Input File open " + in_name).c_str());
    return -1;
  }
  if (!out.open()) {
    ::close(in);
    return -1;
  }
  return in;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close();
}

bool OutputFile::open() {
  // Not the safe creation: the tools write the file their user names (FILE
  // beside FILE.cz), as that user, and a device or pipe there is written as
  // it is (a link to one is the user's own choice).
  fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  created_ = fd_ >= 0;
  if (fd_ < 0 && errno == EEXIST) fd_ = ::open(name_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) {
    std::perror(("Output File open " + name_).c_str());
    return false;
  }
  return true;
}

bool OutputFile::write(const void* p, std::size_t n) {
  if (!written_) {
    // The file the run replaces is emptied only now (a device or pipe is
    // written as it is).
    struct stat st{};
    if (!created_ && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0) {
      std::perror("Output File read");
      return false;
    }
    written_ = true;
  }
  if (blockfile::write_full(fd_, p, n)) return true;
  std::perror("Output File read");
  return false;
}

bool OutputFile::sync() {
  if (!written_) return true;
  if (::fsync(fd_) == 0 || errno == EINVAL || errno == EROFS) return true;
  std::perror("Output File sync");
  return false;
}

bool OutputFile::close() {
  const int rc = ::close(fd_);
  fd_ = -1;
  if (created_ && !written_) ::unlink(name_.c_str());
  if (rc != 0) {
    std::perror("Output File close");
    return false;
  }
  return true;
}

void tool_finished(int blocks) {
  do_compress_tidy();
  std::printf("Compression finished after %d blocks\n", blocks);
  std::fflush(stdout);
}

void nothing_converted(const std::string& out_name) {
  std::printf("***error: no block converted, %s not written\n", out_name.c_str());
  std::fflush(stdout);
}

}  // namespace cz
