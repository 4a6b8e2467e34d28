// vkn-pass: a stand-in for the event builder's stages, for the baseline of
// the whole-builder benchmark.  Started in place of VKNcluster (a link
// under that name), it hands every raw-data buffer straight on as the
// raw-data stream: the buffer's data are copied to byte 32 of a free
// buffer of output ring 0 (first 8 bytes: output mode 1), which goes to
// the output worker, and the raw-data buffer goes back to its free ring.
// It answers the master's requests in `clusterState`; at FLUSHING it hands
// on what the raw-data ring still holds, then answers.
//
//   vkn-pass
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ebcommon.h"
#include "plosk_cli.h"
#include "vknio.h"

namespace {

long passed = 0;

// One raw-data buffer handed on; false when none came.
bool pass_one() {
  EBshared* b = eb::ebsh;
  int length = 0;
  void* raw = eb::rawdata_ready_buffer_get(&length);
  if (raw == nullptr) return false;
  void* out = eb::output_free_buffer_get(RAWDATA_QUEUE);
  if (out != nullptr) {
    const int offset =
        b->rawdatabufferoffset > 0 && b->rawdatabufferoffset < b->maxrawdatabuffersize ? b->rawdatabufferoffset : 0;
    const int room = std::min(b->maxrawdatabuffersize - offset, b->maxoutputbuffersize - 32);
    const int n = std::clamp(length, 0, std::max(room, 0)) / 8 * 8;
    const uint64_t mode = RAWDATA_CHANNEL;
    std::memcpy(out, &mode, sizeof mode);
    std::memcpy(static_cast<char*>(out) + 32, static_cast<const char*>(raw) + offset, static_cast<size_t>(n));
    eb::output_ready_buffer_put(out, n, RAWDATA_QUEUE);
    ++passed;
  }
  eb::rawdata_free_buffer_put(raw);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: vkn-pass   (started by VKNmain as VKNcluster; hands every raw-data buffer\n"
                    "                   straight on to output ring 0)\n");
  if (argc > 1) plosk::cli::refuse(2, "takes no arguments: %s", argv[1]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string program = vknio::program_name(argv[0]);
  if (!vknio::attach("Cluster", "VKNcluster")) return 8;
  volatile int& word = eb::ebsh->clusterState;
  eb::state_write(word, UNINITIALISED);
  std::printf("vkn-pass: attached as %s\n", program.c_str());
  for (;;) {
    switch (vknio::state(word)) {
      case INITIALISEREADY:
      case POST_INITIALISEREADY:
        vknio::answer(word, INITIALISED, "vkn-pass");
        break;
      case GOINGREADY:
        vknio::answer(word, GOING, "vkn-pass");
        passed = 0;
        while (vknio::state(word) == GOING) pass_one();
        break;
      case FLUSHING:
        while (pass_one()) {
        }
        std::printf("vkn-pass: %ld buffers handed on\n", passed);
        vknio::answer(word, FLUSHED, "vkn-pass");
        break;
      case STOPPING:
        vknio::answer(word, STOPPED, "vkn-pass");
        break;
      case EXITING:
        std::printf("vkn-pass: exiting\n");
        if (eb::this_pid == static_cast<int>(getpid())) eb::remove_pidfile("VKNcluster");
        return 0;
      default:
        break;
    }
    eb::wait_msecs(10);
  }
}
