// vkn-drain: a stand-in for the event builder's output worker VKNoutput
// (which is not part of this system), for tests and demos.  It takes every
// buffer the stages hand on to the four output rings, writes its data (the
// bytes after the buffer's first 32) as one block of the block file
// <dir>/stream<s>.blk of its stream s (the block header's stream number is
// the output mode the buffer's first 8 bytes carry, its data-stream number
// the stream), returns the buffer to its free ring and answers the master's
// requests in `outputState`.  VKNmain starts it as <bindir>/VKNoutput (a
// link to vkn-drain).
//
//   vkn-drain            (the directory: VKN_DRAIN_DIR, else the working directory)
//
// The files are made anew at INITIALISE.  At the end of each run (its
// FLUSHING) it prints "vkn-drain: stream <s>: <n> buffers, <m> bytes" for
// every stream that carried data, then "vkn-drain: drained".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "blockfile.h"
#include "ebcommon.h"
#include "plosk_cli.h"
#include "vknio.h"
#include "trusted_files.h"

namespace {

struct Stream {
  int fd = -1;
  std::unique_ptr<blockfile::Writer> writer;
  int32_t blockno = 0;
  long buffers = 0;
  long long bytes = 0;
};
Stream streams[MAX_OUTPUT_QUEUES];

std::string directory() {
  const char* d = std::getenv("VKN_DRAIN_DIR");
  return d != nullptr && d[0] != '\0' ? d : ".";
}

bool open_files() {
  for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s) {
    Stream& st = streams[s];
    st.writer.reset();
    if (st.fd >= 0) close(st.fd);
    const std::string path = directory() + "/stream" + std::to_string(s) + ".blk";
    std::string why;
    st.fd = plosk::files::create_file(path.c_str(), O_WRONLY | O_TRUNC, 0644, why);
    if (st.fd < 0) {
      std::printf("vkn-drain: cannot create %s\n", why.c_str());
      return false;
    }
    st.writer = std::make_unique<blockfile::Writer>(st.fd, blockfile::kMaxBlock);
    st.blockno = 0;
  }
  return true;
}

void write_buffer(void* buffer, int length, int s) {
  EBshared* b = eb::ebsh;
  Stream& st = streams[s];
  // The length comes from another process: held inside the buffer.
  const int most = b->maxoutputbuffersize - 32;
  if (length < 0 || length > most) {
    std::printf("vkn-drain: stream %d: length %d outside 0..%d, cut\n", s, length, most);
    length = length < 0 ? 0 : most;
  }
  uint64_t mode = 0;
  std::memcpy(&mode, buffer, sizeof mode);
  if (st.writer != nullptr) {
    std::span<const unsigned char> data(static_cast<const unsigned char*>(buffer) + 32, static_cast<size_t>(length));
    if (!st.writer->write_block(data, ++st.blockno, static_cast<int16_t>(s), static_cast<int16_t>(mode)))
      std::printf("vkn-drain: stream %d: %s\n", s, st.writer->error().c_str());
  }
  st.buffers += 1;
  st.bytes += length;
  b->stats.output_blocks_received += 1;
}

void drain() {
  int length = 0, stream = 0;
  while (void* buffer = eb::output_ready_buffer_get(&length, &stream)) {
    if (stream < 0 || stream >= MAX_OUTPUT_QUEUES) continue;
    write_buffer(buffer, length, stream);
    eb::output_free_buffer_put(buffer, stream);
  }
}

void report() {
  for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s) {
    Stream& st = streams[s];
    if (st.buffers > 0) std::printf("vkn-drain: stream %d: %ld buffers, %lld bytes\n", s, st.buffers, st.bytes);
    st.buffers = 0;
    st.bytes = 0;
  }
  std::printf("vkn-drain: drained\n");
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: vkn-drain   (started by VKNmain as VKNoutput; writes <dir>/stream<s>.blk,\n"
                    "                    dir: VKN_DRAIN_DIR, else the working directory)\n");
  if (argc > 1) plosk::cli::refuse(2, "takes no arguments: %s", argv[1]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string program = vknio::program_name(argv[0]);
  if (!vknio::attach("Output", "VKNoutput")) return 8;
  volatile int& word = *const_cast<volatile int*>(&eb::ebsh->outputState);
  eb::state_write(word, UNINITIALISED);
  std::printf("vkn-drain: attached as %s, writing into %s\n", program.c_str(), directory().c_str());
  for (;;) {
    switch (vknio::state(word)) {
      case INITIALISEREADY:
        vknio::answer(word, open_files() ? INITIALISED : UNINITIALISED, "vkn-drain");
        break;
      case POST_INITIALISEREADY:
        vknio::answer(word, INITIALISED, "vkn-drain");
        break;
      case GOINGREADY:
        vknio::answer(word, GOING, "vkn-drain");
        // Until the run is stopping and every buffer handed on is written.
        drain();
        report();
        if (vknio::state(word) == FLUSHING) vknio::answer(word, FLUSHED, "vkn-drain");
        break;
      case FLUSHING:
        drain();
        vknio::answer(word, FLUSHED, "vkn-drain");
        break;
      case FLUSHED:
      case STOPPING:
        drain();
        if (vknio::state(word) == STOPPING) vknio::answer(word, STOPPED, "vkn-drain");
        break;
      case EXITING:
        std::printf("vkn-drain: exiting\n");
        for (Stream& st : streams)
          if (st.fd >= 0) close(st.fd);
        if (eb::this_pid == static_cast<int>(getpid())) eb::remove_pidfile("VKNoutput");
        return 0;
      default:
        break;
    }
    eb::wait_msecs(10);
  }
}
