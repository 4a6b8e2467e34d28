// Whole-server figure: reads of a 2048-element 32-bit window (8192 bytes of
// counts per reply) per second, and null-procedure calls per second of the
// same RPC library, in the same run; prints both and their ratio.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "sas_clnt.h"
#include "sas_protocol.h"
#include "spectrum_header.h"
#include "testsupport.h"

using namespace plosk::test;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string dir = "/tmp/sasuser/bench";
  std::filesystem::create_directories(dir);
  chown("/tmp/sasuser", 2001, 2001);
  chown(dir.c_str(), 2001, 2001);
  const std::string spec = dir + "/window";
  if (run({bin_path("specfile"), "create", spec, "--dim", "1", "--base", "0", "--range", "4096", "--type", "4"})
          .status != 0) {
    fprintf(stderr, "bench: cannot make the spectrum file\n");
    return 1;
  }
  chown(spec.c_str(), 2001, 2001);
  Background server({bin_path("Pellorin"), "-f"});
  if (!wait_udp_bound(SAS_PELLORIN_PORT)) {
    fprintf(stderr, "bench: Pellorin did not start\n");
    return 1;
  }
  CLIENT* c = sasproto::loopback_client();
  struct timeval to {5, 0};
  AUTH_ARG aa{const_cast<char*>("sasuser"), const_cast<char*>("spectra1"), 1};
  AUTH_RTN ar{};
  if (clnt_call(c, SAS_AUTHORISE, sas_xdrproc(xdr_AUTH_ARG), reinterpret_cast<char*>(&aa),
                sas_xdrproc(xdr_AUTH_RTN), reinterpret_cast<char*>(&ar), to) != RPC_SUCCESS ||
      ar.status != SAS_OK) {
    fprintf(stderr, "bench: authorise failed (run inside the isolation helper with the test accounts)\n");
    return 1;
  }
  CRS_ARG cr{};
  memcpy(cr.cap, ar.cap, 8);
  cr.dim = 1;
  cr.rng[0] = 4096;
  cr.layout1 = AT_MATRIX;
  cr.type1 = TYPE_32_BIT_UNSIGNED;
  STAT st{};
  for (const std::string& p : {spec, dir + "/CreateAll"}) {
    cr.path = const_cast<char*>(p.c_str());
    clnt_call(c, SAS_CREATE_SPECTRUM, sas_xdrproc(xdr_CRS_ARG), reinterpret_cast<char*>(&cr), sas_xdrproc(xdr_STAT),
              reinterpret_cast<char*>(&st), to);
    if (st != SAS_OK) {
      fprintf(stderr, "bench: create %s failed with %d\n", p.c_str(), st);
      return 1;
    }
  }
  RDS_ARG rd{};
  memcpy(rd.cap, ar.cap, 8);
  rd.path = const_cast<char*>(spec.c_str());
  rd.number = 1;
  rd.count = 2048;
  rd.bse[0] = 1024;
  rd.rng[0] = 2048;
  rd.s[0] = 1;
  rd.type = TYPE_32_BIT_UNSIGNED;
  bool failed = false;
  const double reads = per_second(n, [&] {
    RDS_RTN r{};
    if (clnt_call(c, SAS_READ_SPECTRUM, sas_xdrproc(xdr_RDS_ARG), reinterpret_cast<char*>(&rd),
                  sas_xdrproc(xdr_RDS_RTN), reinterpret_cast<char*>(&r), to) != RPC_SUCCESS ||
        r.status != SAS_OK || r.data.data.len != 8192)
      failed = true;
    xdr_free(sas_xdrproc(xdr_RDS_RTN), reinterpret_cast<char*>(&r));
  });
  const auto xvoid = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
  const double nulls = per_second(n, [&] {
    if (clnt_call(c, SAS_NULL_PROC, xvoid, nullptr, xvoid, nullptr, to) != RPC_SUCCESS) failed = true;
  });
  if (failed) {
    fprintf(stderr, "bench: a call failed\n");
    return 1;
  }
  printf("read 2048 x 32-bit window: %.0f requests/s (%.1f MB/s of counts)\n", reads, reads * 8192 / 1e6);
  printf("null procedure:            %.0f requests/s\n", nulls);
  printf("ratio read/null:           %.3f\n", reads / nulls);
  clnt_destroy(c);
  server.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
