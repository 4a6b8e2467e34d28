// Whole-server figures of Vastrel, each against null-procedure calls of the
// same RPC library in the same run, as run and with client and server on one
// CPU (medians of five rounds):
//   - creates per second while 10,000 spectra of 1024 32-bit channels are
//     made (each with its count object and directory entry);
//   - reads of 2048 channels (8192 bytes, one request) of a 4096-channel
//     spectrum per request, against null calls per request;
//   - a full listing of the names with 1000, 10,000 and 60,000 spectra in
//     the server: the cost per name against a null call, and against the
//     cost per name of the 1000-name listing (flat when a page goes on from
//     its cookie without walking the list).
//
//   bench_vastrel [calls per figure and round [names of the last listing]]
//                                       (defaults 4000 and 60000)
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "benchfigures.h"
#include "sas_bench_calls.h"
#include "sas_protocol.h"
#include "spectrum_header.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPort = 10230;
constexpr u_long kProgram = 28000230;
constexpr int kRounds = 5;
constexpr int kBatch = 250;
struct timeval kTimeout {5, 0};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int last_listing = argc > 2 ? std::atoi(argv[2]) : 60000;
  Background server(server_command({bin_path("Vastrel"), "-f"}));
  if (!wait_udp_bound(kPort)) {
    fprintf(stderr, "bench: Vastrel did not start\n");
    return 1;
  }
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock = RPC_ANYSOCK;
  struct timeval retry {1, 0};
  CLIENT* c = clntudp_bufcreate(&addr, kProgram, SAS_VERS, retry, &sock, SAS_SOCKET_BUFFER, SAS_SOCKET_BUFFER);
  if (!c) return 1;
  bool failed = false;

  auto null_one = [&] {
    if (!sas_null_call(c, kTimeout)) failed = true;
  };

  CRS_ARG cr{};
  cr.dim = 1;
  cr.layout1 = AT_MATRIX;
  cr.type1 = TYPE_32_BIT_UNSIGNED;
  cr.layout2 = cr.type2 = 0xFFFFFFFFu;
  int made = 0;
  // Creates spectra up to `total`, of `channels` channels each.
  auto create_up_to = [&](int total, uint32_t channels) {
    char name[32];
    cr.rng[0] = channels;
    for (; made < total; ++made) {
      snprintf(name, sizeof name, "s%05d", made);
      cr.path = name;
      STAT st{};
      if (clnt_call(c, SAS_CREATE_SPECTRUM, sas_xdrproc(xdr_CRS_ARG), reinterpret_cast<char*>(&cr),
                    sas_xdrproc(xdr_STAT), reinterpret_cast<char*>(&st), kTimeout) != RPC_SUCCESS ||
          st != SAS_OK)
        failed = true;
    }
  };

  // A full listing, page by page from each page's last cookie: the names.
  RDN_ARG rn{};
  rn.path = const_cast<char*>("*");
  rn.count = SAS_MAX_READ_BYTES;
  auto list_all = [&] {
    long names = 0;
    rn.cookje = 0;
    for (;;) {
      RDN_RTN r{};
      if (clnt_call(c, SAS_READ_NAMES, sas_xdrproc(xdr_RDN_ARG), reinterpret_cast<char*>(&rn),
                    sas_xdrproc(xdr_RDN_RTN), reinterpret_cast<char*>(&r), kTimeout) != RPC_SUCCESS ||
          r.status != SAS_OK) {
        failed = true;
        return names;
      }
      for (const RDN_LIST* e = r.ok.list; e; e = e->next) {
        ++names;
        rn.cookje = e->cookje;
      }
      const bool end = r.ok.end || !r.ok.list;
      xdr_free(sas_xdrproc(xdr_RDN_RTN), reinterpret_cast<char*>(&r));
      if (end) return names;
    }
  };
  // One round of a listing: {cost per name / null call, seconds per name}.
  auto listing_round = [&](int size) {
    const int lists = std::max(1, 60000 / size);
    long names = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < lists; ++i) names += list_all();
    const double per_name = seconds_since(t0) / static_cast<double>(names);
    if (names != static_cast<long>(lists) * size) failed = true;
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) null_one();
    const double per_null = seconds_since(t0) / n;
    return Figures{per_name / per_null, per_name};
  };
  double list_base_run = 0, list_base_pinned = 0;
  auto print_listing = [&](int size) {
    const BothWays m = both_ways(kRounds, {server.pid()}, [&] { return listing_round(size); });
    if (size == 1000) {
      list_base_run = m.as_run[1];
      list_base_pinned = m.pinned[1];
    }
    printf("listing of %5d names: per name / null call %s;  per name / with 1000 names %s\n", size,
           both_text(m.as_run[0], m.pinned[0]).c_str(),
           both_text(m.as_run[1] / list_base_run, m.pinned[1] / list_base_pinned, "%.2f").c_str());
  };

  printf("Vastrel, medians of %d rounds, against null calls in the same rounds\n", kRounds);
  // Creates, timed while the first 10,000 spectra are made (null calls
  // timed beside them).
  auto t0 = Clock::now();
  create_up_to(1000, 1024);
  double create_s = seconds_since(t0);
  print_listing(1000);
  t0 = Clock::now();
  create_up_to(10000, 1024);
  create_s += seconds_since(t0);
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) null_one();
  const double null_s = seconds_since(t0) / n;
  if (failed) {
    fprintf(stderr, "bench: a create failed\n");
    return 1;
  }
  printf("create 10000 spectra of 1024 channels: %.0f creates/s, a create / null call %.2f\n",
         10000 / create_s, create_s / 10000 / null_s);
  print_listing(10000);

  cr.path = const_cast<char*>("window");
  cr.rng[0] = 4096;
  STAT st{};
  clnt_call(c, SAS_CREATE_SPECTRUM, sas_xdrproc(xdr_CRS_ARG), reinterpret_cast<char*>(&cr), sas_xdrproc(xdr_STAT),
            reinterpret_cast<char*>(&st), kTimeout);
  RDS_ARG rd{};
  rd.path = const_cast<char*>("window");
  rd.number = 1;
  rd.count = 2048;
  rd.rng[0] = 4096;
  rd.s[0] = 1;
  rd.type = TYPE_32_BIT_UNSIGNED;
  uint32_t next_offset = 0;
  auto read_one = [&] {
    // The two halves of the spectrum in turn.
    rd.offset = next_offset;
    next_offset ^= 2048;
    if (!sas_read_call(c, &rd, 8192, kTimeout)) failed = true;
  };
  const BothWays reads = both_ways(kRounds, {server.pid()}, [&] {
    const Rates r = alternating_rates(n, kBatch, read_one, null_one);
    return Figures{r.a / r.b};
  });
  printf("read of 2048 channels (8192 bytes), per request: ratio read/null %s\n",
         both_text(reads.as_run[0], reads.pinned[0]).c_str());
  const BothWays floor = read_reply_floor(kRounds, n, kBatch);
  if (!floor.as_run.empty())
    printf("bare datagrams of a read's and a null call's sizes (the floor of read/null): %s\n",
           both_text(floor.as_run[0], floor.pinned[0]).c_str());

  if (last_listing > 10001) {
    create_up_to(last_listing - 1, 1);  // and "window"
    print_listing(last_listing);
  }
  if (failed) {
    fprintf(stderr, "bench: a call failed\n");
    return 1;
  }
  clnt_destroy(c);
  server.stop(SIGTERM, server_stop_wait());
  return 0;
}
