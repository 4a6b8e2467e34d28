// Whole-path figures of the KLV client library against the test server on
// loopback: pings, single reads and 1000-entry list pages per second, and a
// listing of 100000 registers, each against null calls of a bare RPC handle
// of the same library in the same run (the floor of one round trip).
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "klv.h"
#include "testsupport.h"

using namespace plosk::test;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int registers = 100000;
  // The register count given to the server is the one the full listing is checked against at the
  // end.
  Background server({bin_path("klv_fake_server"), "-p", "11220", "--fill", "res", "r",
                     std::to_string(registers)});
  if (!wait_udp_bound(11220)) {
    std::fprintf(stderr, "bench: the test server did not start (run inside the isolation helper)\n");
    return 1;
  }
  CLIENT* h = klvOpenClient("127.0.0.1", 11220);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(11220);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // RPC_ANYSOCK lets the library open the socket itself; CLSET_FD_CLOSE then has clnt_destroy
  // close it.
  int sock = RPC_ANYSOCK;
  CLIENT* bare = clntudp_create(&to, 28000220, 2, timeval{5, 0}, &sock);
  if (bare) CLNT_CONTROL(bare, CLSET_FD_CLOSE, nullptr);
  if (!h || !bare) {
    std::fprintf(stderr, "bench: no client\n");
    return 1;
  }
  // Collects failures from all the timed loops and is tested once after them, so that no loop
  // needs its own error exit.
  bool failed = false;
  // xdr_void's declared type differs from xdrproc_t, so the cast goes by way of a plain function
  // pointer.
  const auto xvoid = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
  const timeval wait{5, 0};
  const double nulls = per_second(n, [&] {
    // Procedure 0 is the null procedure by RPC convention: no arguments, no result, so the time is
    // that of the round trip.
    if (clnt_call(bare, 0, xvoid, nullptr, xvoid, nullptr, wait) != RPC_SUCCESS) failed = true;
  });
  const double pings = per_second(n, [&] { failed |= klvPing(h, 0) != 0; });
  CAP cap{};
  char buffer[1024];
  // The expected return for this register is 3; anything else counts as a failure.
  const double reads = per_second(n, [&] { failed |= klvReadRegister(h, &cap, "res", "r0042", buffer) != 3; });
  // Pages cost far more than single calls, so fewer are asked for: 20000 calls become 1000 pages.
  // Each request starts again at cookie 0 and so fetches the same first page.
  const double pages = per_second(n / 20, [&] {
    VAL_LIST* list = nullptr;
    failed |= klvReadRegisters(h, &cap, "res", "r*", 0, 1000, &list) != 0;
    klvFreeMemory();
  });
  auto t0 = std::chrono::steady_clock::now();
  int cookie = 0, seen = 0, replies = 0;
  // Walks the whole listing. The cookie of the last entry seen starts the next request, a non-zero
  // return ends the loop and a negative one is a failure.
  for (int end = 0; !end && !failed; ++replies) {
    VAL_LIST* list = nullptr;
    end = klvReadRegisters(h, &cap, "res", "r*", cookie, 1000, &list);
    failed |= end < 0;
    for (VAL_LIST* e = list; e; e = e->next, ++seen) cookie = e->cookie;
    // Comes after the walk, since the entries and their cookies are read from the list before its
    // memory is given back.
    klvFreeMemory();
  }
  std::chrono::duration<double> listing = std::chrono::steady_clock::now() - t0;
  // A listing that skips or repeats entries gives a wrong total and is caught here, before any
  // figure is printed.
  if (failed || seen != registers) {
    std::fprintf(stderr, "bench: a call failed\n");
    return 1;
  }
  std::printf("bare null call:          %8.0f calls/s\n", nulls);
  std::printf("klvPing:                 %8.0f calls/s   ratio to bare null %.3f\n", pings, pings / nulls);
  std::printf("klvReadRegister:         %8.0f calls/s   ratio to bare null %.3f\n", reads, reads / nulls);
  std::printf("1000-entry list page:    %8.0f pages/s   ratio to bare null %.3f\n", pages, pages / nulls);
  // Seconds per reply times null calls per second: 0.5 s over 100 replies is 5 ms, which at 20000
  // null calls per second is 100 null calls.
  std::printf("list of %d registers: %d replies, %.0f entries/s; time per reply over a null call %.2f\n",
              registers, replies, registers / listing.count(), listing.count() / replies * nulls);
  klvCloseClient(h);
  clnt_destroy(bare);
  return 0;
}
