// VKNFilter's data path, data link in and disc out, against the data-link
// block server dlreceiver writing the same stream to disc.  Both receive
// the same blocks from the transfer library (mode 3, no acks) and write
// them to the directory given (default /tmp); the figure is the filter's
// rate as a ratio to dlreceiver's.  Runs the filter's threads in this
// process: "/filtercontrol" must be free (no VKNFilter running).
//   filter_datapath_bench [--blocks N] [--dir D]
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "filter.h"
#include "transfer.h"

using namespace vknfilter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSize = 65536;

// Waits until `done()` holds, for at most 60 s: false when it does not.
template <class Done>
bool await(Done done) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    eb::wait_msecs(1);
  }
  return true;
}

// Sends `blocks` blocks to the receiver on `port` and closes the connection
// once `taken()` holds: false when no receiver answers within 5 s or a block
// cannot be sent (then nothing more is sent).  A sender that closed before
// its connection was accepted has no owner the receiver can learn, and a
// receiver that checks who its local peers are refuses it.
template <class Taken>
bool send_stream(int port, int blocks, Taken taken) {
  transferSetUser(0);
  transferBlockSize(kSize);
  transferPort(port);
  transferMode(3);
  bool connected = false;
  for (int i = 0; i < 500 && !connected; ++i) {
    connected = transferInit("127.0.0.1") == 0;
    if (!connected) eb::wait_msecs(10);
  }
  std::vector<unsigned char> buf(kSize);
  for (size_t i = 32; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 13);
  bool sent = connected;
  for (int k = 0; k < blocks && sent; ++k) sent = transferTxData(buf.data() + 32, 1, kSize - 64) == 0;
  const bool done = sent && taken();
  transferClose();
  if (!sent) std::fprintf(stderr, "filter_datapath_bench: the stream to port %d could not be sent\n", port);
  return done;
}

off_t file_size(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int blocks = 4000;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--blocks") == 0) blocks = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  const double mb = static_cast<double>(blocks) * kSize / 1e6;

  // dlreceiver recording the stream.
  const std::string rec = dir + "/filter_bench_rec";
  const char* args[] = {DLRECEIVER, "--port", "10392", "--acks", "never", "--quiet", "--record", rec.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, DLRECEIVER, nullptr, nullptr, const_cast<char**>(args), environ) != 0) return 1;
  auto t0 = Clock::now();
  const off_t want = 1024 + static_cast<off_t>(blocks) * kSize;
  const bool recorded = send_stream(10392, blocks, [&] { return await([&] { return file_size(rec + ".0") >= want; }); });
  const double base = std::chrono::duration<double>(Clock::now() - t0).count();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::unlink((rec + ".0").c_str());
  if (!recorded) {
    std::fprintf(stderr, "filter_datapath_bench: dlreceiver did not record the %d blocks\n", blocks);
    return 1;
  }

  // VKNFilter: data link in, channel 0 disc out in mode 1.
  if (!control_space_init()) return 1;
  variables_init();
  sd->maxinputbuffers = 64;
  sd->maxoutputbuffers = 32;
  sd->inputbuffersize = sd->filterbuffersize = sd->outputbuffersize = kSize;
  if (buffer_space_init() != 0 || buffers_init() != 0) return 1;
  process.Tcp_Port = 10391;
  sd->InChannel.handler = 1;
  sd->transmit_state_output = 1;
  sd->OutChannel[0].enabled = 1;
  sd->OutChannel[0].handler = 2;
  sd->OutModeEnable[1] = 1;
  const std::string out = dir + "/filter_bench_out";
  std::snprintf(sd->OutRunInfo[0][0].file_name, sizeof sd->OutRunInfo[0][0].file_name, "%s", out.c_str());
  sd->OutRunInfo[0][0].end_block = 2147483647;
  sd->NOutRunInfoRecords[0] = 1;
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
  (void)quiet;
  // As the run control's GO: the input's run begins from GOINGREADY.
  set(sd->inputState, GOINGREADY);
  set(sd->prefilterState, GOING);
  std::thread in(input_run), f1(stage1_run), outt(output_run);
  t0 = Clock::now();
  const bool written = await([] { return get(sd->inputState) == GOING || get(sd->inputState) == STOPPED; }) &&
                       get(sd->inputState) == GOING && send_stream(10391, blocks, [&] {
                         return await([&] { return counter(STAT_OUTPUT_WRITTEN) >= static_cast<Stat>(blocks); });
                       });
  const double filter = std::chrono::duration<double>(Clock::now() - t0).count();
  const long long written_blocks = static_cast<long long>(counter(STAT_OUTPUT_WRITTEN));
  set(sd->inputState, FLUSHING);
  set(sd->inputState, FLUSHED);
  set(sd->prefilterState, FLUSHING);
  set(sd->outputState, FLUSHING);
  in.join();
  f1.join();
  outt.join();
  input_close();
  output_channels_close();
  ::unlink((out + "_0").c_str());
  remove_shared_objects();
  if (!written) {
    std::fprintf(stderr, "filter_datapath_bench: VKNFilter did not write the %d blocks (%lld written)\n", blocks,
                 written_blocks);
    return 1;
  }
  std::fprintf(stderr, "data link in, disc out, %d blocks of %d bytes (%.0f MB)\n", blocks, kSize, mb);
  std::fprintf(stderr, "  dlreceiver (baseline)  1.00\n");
  std::fprintf(stderr, "  VKNFilter              %.2f of the baseline's MB/s\n", base / filter);
  return 0;
}
