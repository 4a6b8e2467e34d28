// dlprobe: sends blocks over the data link with the transfer library, for
// tests and for checking a block server.  Byte i of the data of block k
// (counting from 0) is (k + i) & 0xFF.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plosk_cli.h"
#include "transfer.h"

namespace {

const char* const kUsage =
    "usage: dlprobe --host H [--port P] [--mode M] [--block-size B] [--stream S]\n"
    "               [--count N] [--length L] [--slot N] [--endian E] [--noblock]\n"
    "               [--sndbuf KIB] [--rcvbuf KIB] [--interval MS] [--retries N] [--verbose]\n";

// The default limits are the 32-bit int range, so the callers' casts to int lose nothing. Options
// with narrower limits pass their own message in why.
long number_arg(const std::string& option, const char* s, long long low = INT32_MIN, long long high = INT32_MAX,
                const char* why = "not a number") {
  long long v = 0;
  if (!plosk::cli::number(s, low, high, &v, 0)) plosk::cli::bad_value(2, option.c_str(), s, why);
  return static_cast<long>(v);
}

}  // namespace

// Settings are collected first, then handed to the library before transferInit(). Returns 2 for a
// refused slot, 1 if the connection or a block failed, and 0 otherwise.
int main(int argc, char** argv) {
  std::string host;
  int port = 0, mode = 1, block_size = 16384, stream = 1, slot = 0, endian = 1;
  // A length of -2 stands for "not given", so --length -2 also selects the default, while -1 is
  // passed on to transferTxData().
  long count = 1, length = -2, interval_ms = 0, retries = 0;
  // Buffer sizes below 0 mean that the library's setter is not called at all; 0 itself is passed
  // on.
  int noblock = 0, sndbuf = -1, rcvbuf = -1, verbose = 0;
  plosk::cli::usage(argc, argv, kUsage);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> const char* {
      if (i + 1 >= argc) plosk::cli::refuse(2, "%s needs a value", a.c_str());
      // Moves i past the value so that the loop does not read it as an option; call it once per
      // option.
      return argv[++i];
    };
    if (a == "--host") host = val();
    else if (a == "--port") port = static_cast<int>(number_arg(a, val(), 0, 65535, "a port is 0 to 65535"));
    else if (a == "--mode") mode = static_cast<int>(number_arg(a, val()));
    else if (a == "--block-size") block_size = static_cast<int>(number_arg(a, val(), 1, 64 << 20, "1 byte to 64 MiB"));
    else if (a == "--stream") stream = static_cast<int>(number_arg(a, val()));
    else if (a == "--count") count = number_arg(a, val(), 0, INT32_MAX, "not a count");
    else if (a == "--length") length = number_arg(a, val());
    else if (a == "--slot") slot = static_cast<int>(number_arg(a, val()));
    else if (a == "--endian") endian = static_cast<int>(number_arg(a, val()));
    else if (a == "--noblock") noblock = 1;
    else if (a == "--sndbuf") sndbuf = static_cast<int>(number_arg(a, val()));
    else if (a == "--rcvbuf") rcvbuf = static_cast<int>(number_arg(a, val()));
    else if (a == "--interval") interval_ms = number_arg(a, val());
    else if (a == "--retries") retries = number_arg(a, val());
    else if (a == "--verbose") verbose = 1;
    else plosk::cli::refuse(2, "unknown option %s", a.c_str());
  }
  if (host.empty()) plosk::cli::refuse(2, "no --host");
  // Done after the loop so that --block-size counts wherever it stands: 16384 gives 16352.
  if (length == -2) length = block_size - 32;  // default: a full block

  if (transferSetUser(slot) != 0) {
    std::fprintf(stderr, "dlprobe: slot %d refused\n", slot);
    return 2;
  }
  transferMode(mode);
  transferBlockSize(block_size);
  transferPort(port);
  if (sndbuf >= 0) transferSndBufSize(sndbuf);
  if (rcvbuf >= 0) transferRcvBufSize(rcvbuf);
  if (endian != 1) transferEndian(endian);
  if (noblock) transferBlockMode(1);
  transferSetVerbose(verbose);

  // Retried once per interval like a sender that waits for its server.
  int r = transferInit(host.c_str());
  // Retries come on top of the first try: --retries 3 --interval 250 makes at most four, 250 ms
  // apart. Without an interval the wait is 100 ms.
  for (long k = 0; r != 0 && k < retries; ++k) {
    usleep(static_cast<useconds_t>((interval_ms > 0 ? interval_ms : 100) * 1000));
    r = transferInit(host.c_str());
  }
  std::printf("dlprobe: transferInit returned %d\n", r);

  // 32 bytes in front of the data for the header.
  std::vector<unsigned char> buf(32 + static_cast<size_t>(block_size));
  unsigned char* data = buf.data() + 32;
  // A failed connection counts as one failure, but the blocks are still tried and their results
  // printed.
  int failures = r != 0;
  for (long k = 0; k < count; ++k) {
    // Fills the whole block even when length is shorter. Block 3 starts 3, 4, 5 and wraps to 0 at
    // i = 253.
    for (int i = 0; i < block_size; ++i) data[i] = static_cast<unsigned char>(k + i);
    int s = transferTxData(data, stream, static_cast<int>(length));
    std::printf("dlprobe: block %ld returned %d\n", k, s);
    if (s != 0) ++failures;
    if (interval_ms > 0) usleep(static_cast<useconds_t>(interval_ms * 1000));
  }
  std::fflush(stdout);
  transferClose();
  // The count is reduced to 0 or 1 because an exit status keeps only 8 bits, and 256 failures
  // would read as success.
  return failures ? 1 : 0;
}
