// Whole-server figures of the shared-memory spectrum server: reads of a
// 2048-element 32-bit window (8192 bytes of counts per reply) against
// null-procedure calls of the same RPC library, timed in alternating batches
// in the same run, with 10, 1000 and 4000 spectra in the store.  Each read
// names the spectrum created last, whose record lies deepest in the store.
// Printed per store size: the ratio read/null and a read's cost against the
// read with 10 spectra (flat when the lookup does not grow with the store),
// as run and with client and server on one CPU, medians of five rounds.
// Last, reads that go over the store's spectra in turn (each read another
// spectrum), against null calls.
//
//   bench_pellorin_read [calls per figure and round]      (default 4000)
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchfigures.h"
#include "sas_bench_calls.h"
#include "sas_clnt.h"
#include "sas_protocol.h"
#include "spectrum_header.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

constexpr int kRounds = 5;
constexpr int kBatch = 250;
const std::string kDir = "/tmp/sasuser/bench";
constexpr uid_t kUser = 2001;
struct timeval kTimeout {5, 0};

std::string spectrum_path(int i) {
  char name[16];
  snprintf(name, sizeof name, "/s%04d", i);
  return kDir + name;
}

bool call_create(CLIENT* c, const uint8_t cap[8], const std::string& path) {
  CRS_ARG cr{};
  memcpy(cr.cap, cap, 8);
  cr.path = const_cast<char*>(path.c_str());
  cr.dim = 1;
  cr.rng[0] = 4096;
  cr.layout1 = AT_MATRIX;
  cr.type1 = TYPE_32_BIT_UNSIGNED;
  STAT st{};
  return clnt_call(c, SAS_CREATE_SPECTRUM, sas_xdrproc(xdr_CRS_ARG), reinterpret_cast<char*>(&cr),
                   sas_xdrproc(xdr_STAT), reinterpret_cast<char*>(&st), kTimeout) == RPC_SUCCESS &&
         st == SAS_OK;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 4000;
  std::filesystem::create_directories(kDir);
  chown("/tmp/sasuser", kUser, kUser);
  chown(kDir.c_str(), kUser, kUser);
  // One spectrum file made by the tool, copied for the others.
  const std::string first = spectrum_path(0);
  if (run({bin_path("specfile"), "create", first, "--dim", "1", "--base", "0", "--range", "4096", "--type", "4"})
          .status != 0) {
    fprintf(stderr, "bench: cannot make the spectrum file\n");
    return 1;
  }
  chown(first.c_str(), kUser, kUser);
  Background server(server_command({bin_path("Pellorin"), "-f"}));
  if (!wait_udp_bound(SAS_PELLORIN_PORT)) {
    fprintf(stderr, "bench: Pellorin did not start\n");
    return 1;
  }
  CLIENT* c = sasproto::loopback_client();
  AUTH_ARG aa{const_cast<char*>("sasuser"), const_cast<char*>("spectra1"), 1};
  AUTH_RTN ar{};
  if (clnt_call(c, SAS_AUTHORISE, sas_xdrproc(xdr_AUTH_ARG), reinterpret_cast<char*>(&aa),
                sas_xdrproc(xdr_AUTH_RTN), reinterpret_cast<char*>(&ar), kTimeout) != RPC_SUCCESS ||
      ar.status != SAS_OK) {
    fprintf(stderr, "bench: authorise failed (run inside the isolation helper with the test accounts)\n");
    return 1;
  }
  const uint8_t* cap = reinterpret_cast<const uint8_t*>(ar.cap);

  bool failed = false;
  RDS_ARG rd{};
  memcpy(rd.cap, ar.cap, 8);
  rd.number = 1;
  rd.count = 2048;
  rd.bse[0] = 1024;
  rd.rng[0] = 2048;
  rd.s[0] = 1;
  rd.type = TYPE_32_BIT_UNSIGNED;
  std::string read_path;
  auto read_one = [&] {
    rd.path = const_cast<char*>(read_path.c_str());
    if (!sas_read_call(c, &rd, 8192, kTimeout)) failed = true;
  };
  auto null_one = [&] {
    if (!sas_null_call(c, kTimeout)) failed = true;
  };
  // One round: {read/null, microseconds of a read}.
  auto round = [&] {
    const Rates r = alternating_rates(n, kBatch, read_one, null_one);
    return Figures{r.a / r.b, 1e6 / r.a};
  };

  printf("Pellorin: read of a 2048 x 32-bit window (the spectrum created last) against a null call,\n"
         "medians of %d rounds of %d calls each\n",
         kRounds, n);
  int made = 1;
  double base_run = 0, base_pinned = 0;
  for (int size : {10, 1000, 4000}) {
    for (; made < size; ++made) {
      std::error_code ec;
      std::filesystem::copy_file(first, spectrum_path(made), std::filesystem::copy_options::overwrite_existing, ec);
      chown(spectrum_path(made).c_str(), kUser, kUser);
    }
    for (int i = size == 10 ? 0 : size == 1000 ? 10 : 1000; i < size; ++i)
      if (!call_create(c, cap, spectrum_path(i))) {
        fprintf(stderr, "bench: create of %s failed\n", spectrum_path(i).c_str());
        return 1;
      }
    if (!call_create(c, cap, kDir + "/CreateAll")) {
      fprintf(stderr, "bench: CreateAll failed\n");
      return 1;
    }
    read_path = spectrum_path(size - 1);
    const BothWays m = both_ways(kRounds, {server.pid()}, round);
    if (failed) {
      fprintf(stderr, "bench: a call failed\n");
      return 1;
    }
    if (size == 10) {
      base_run = m.as_run[1];
      base_pinned = m.pinned[1];
    }
    printf("%5d spectra: ratio read/null %s;  read cost / with 10 spectra %s\n", size,
           both_text(m.as_run[0], m.pinned[0]).c_str(),
           both_text(m.as_run[1] / base_run, m.pinned[1] / base_pinned, "%.2f").c_str());
  }

  // Reads that go over the store in turn: every read names another spectrum.
  int next = 0;
  std::vector<std::string> paths;
  for (int i = 0; i < 4000; i += 4000 / 16) paths.push_back(spectrum_path(i));
  auto read_across = [&] {
    read_path = paths[next++ % paths.size()];
    read_one();
  };
  const BothWays across = both_ways(kRounds, {server.pid()}, [&] {
    const Rates r = alternating_rates(n, kBatch, read_across, null_one);
    return Figures{r.a / r.b};
  });
  if (failed) {
    fprintf(stderr, "bench: a call failed\n");
    return 1;
  }
  printf("reads of 16 spectra across the store in turn: ratio read/null %s\n",
         both_text(across.as_run[0], across.pinned[0]).c_str());
  const BothWays floor = read_reply_floor(kRounds, n, kBatch);
  if (!floor.as_run.empty())
    printf("bare datagrams of a read's and a null call's sizes (the floor of read/null): %s\n",
           both_text(floor.as_run[0], floor.pinned[0]).c_str());
  clnt_destroy(c);
  server.stop(SIGTERM, server_stop_wait());
  std::filesystem::remove_all(kDir);
  return 0;
}
