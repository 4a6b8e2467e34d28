// Whole-server figures of Vastrel: creates per second (10,000 spectra of
// 1024 32-bit channels, each with its count object and directory entry),
// reads per second of a whole 4096-channel spectrum (two 8192-byte
// requests), and null-procedure calls per second in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sas_protocol.h"
#include "spectrum_header.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

constexpr int kPort = 10230;
constexpr u_long kProgram = 28000230;

template <class F>
double rate(int n, F&& call) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) call(i);
  std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  return n / dt.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int creates = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 10000;
  Background server({bin_path("Vastrel"), "-f"});
  if (!wait_udp_bound(kPort)) {
    fprintf(stderr, "bench: Vastrel did not start\n");
    return 1;
  }
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock = RPC_ANYSOCK;
  struct timeval retry {1, 0}, to {5, 0};
  CLIENT* c = clntudp_bufcreate(&addr, kProgram, SAS_VERS, retry, &sock, SAS_SOCKET_BUFFER, SAS_SOCKET_BUFFER);
  if (!c) return 1;
  bool failed = false;

  CRS_ARG cr{};
  cr.dim = 1;
  cr.rng[0] = 1024;
  cr.layout1 = AT_MATRIX;
  cr.type1 = TYPE_32_BIT_UNSIGNED;
  cr.layout2 = cr.type2 = 0xFFFFFFFFu;
  char name[32];
  const double create_rate = rate(creates, [&](int i) {
    snprintf(name, sizeof name, "s%05d", i);
    cr.path = name;
    STAT st{};
    if (clnt_call(c, SAS_CREATE_SPECTRUM, sas_xdrproc(xdr_CRS_ARG), reinterpret_cast<char*>(&cr),
                  sas_xdrproc(xdr_STAT), reinterpret_cast<char*>(&st), to) != RPC_SUCCESS ||
        st != SAS_OK)
      failed = true;
  });

  cr.path = const_cast<char*>("window");
  cr.rng[0] = 4096;
  STAT st{};
  clnt_call(c, SAS_CREATE_SPECTRUM, sas_xdrproc(xdr_CRS_ARG), reinterpret_cast<char*>(&cr), sas_xdrproc(xdr_STAT),
            reinterpret_cast<char*>(&st), to);
  RDS_ARG rd{};
  rd.path = const_cast<char*>("window");
  rd.number = 1;
  rd.count = 2048;
  rd.rng[0] = 4096;
  rd.s[0] = 1;
  rd.type = TYPE_32_BIT_UNSIGNED;
  const double read_rate = rate(reads, [&](int) {
    for (uint32_t offset : {0u, 2048u}) {
      rd.offset = offset;
      RDS_RTN r{};
      if (clnt_call(c, SAS_READ_SPECTRUM, sas_xdrproc(xdr_RDS_ARG), reinterpret_cast<char*>(&rd),
                    sas_xdrproc(xdr_RDS_RTN), reinterpret_cast<char*>(&r), to) != RPC_SUCCESS ||
          r.status != SAS_OK || r.data.data.len != 8192)
        failed = true;
      xdr_free(sas_xdrproc(xdr_RDS_RTN), reinterpret_cast<char*>(&r));
    }
  });
  const auto xvoid = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
  const double null_rate = rate(reads, [&](int) {
    if (clnt_call(c, SAS_NULL_PROC, xvoid, nullptr, xvoid, nullptr, to) != RPC_SUCCESS) failed = true;
  });
  if (failed) {
    fprintf(stderr, "bench: a call failed\n");
    return 1;
  }
  printf("create %d spectra of 1024 channels: %.0f creates/s\n", creates, create_rate);
  printf("read 4096-channel spectrum (2 requests): %.0f spectra/s\n", read_rate);
  printf("null procedure:                          %.0f calls/s\n", null_rate);
  printf("ratio spectrum read/null call:           %.3f\n", read_rate / null_rate);
  clnt_destroy(c);
  server.stop();
  return 0;
}
