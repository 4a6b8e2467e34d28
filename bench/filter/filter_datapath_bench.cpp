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

void send_stream(int port, int blocks) {
  transferSetUser(0);
  transferBlockSize(kSize);
  transferPort(port);
  transferMode(3);
  for (int i = 0; i < 500 && transferInit("127.0.0.1") != 0; ++i) eb::wait_msecs(10);
  std::vector<unsigned char> buf(kSize);
  for (size_t i = 32; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 13);
  for (int k = 0; k < blocks; ++k) transferTxData(buf.data() + 32, 1, kSize - 64);
  transferClose();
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
  send_stream(10392, blocks);
  const off_t want = 1024 + static_cast<off_t>(blocks) * kSize;
  while (file_size(rec + ".0") < want) eb::wait_msecs(1);
  const double base = std::chrono::duration<double>(Clock::now() - t0).count();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::unlink((rec + ".0").c_str());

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
  set(sd->prefilterState, GOING);
  std::thread in(input_run), f1(stage1_run), outt(output_run);
  t0 = Clock::now();
  send_stream(10391, blocks);
  while (counter(STAT_OUTPUT_WRITTEN) < static_cast<Stat>(blocks)) eb::wait_msecs(1);
  const double filter = std::chrono::duration<double>(Clock::now() - t0).count();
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
  std::fprintf(stderr, "data link in, disc out, %d blocks of %d bytes (%.0f MB)\n", blocks, kSize, mb);
  std::fprintf(stderr, "  dlreceiver (baseline)  1.00\n");
  std::fprintf(stderr, "  VKNFilter              %.2f of the baseline's MB/s\n", base / filter);
  return 0;
}
