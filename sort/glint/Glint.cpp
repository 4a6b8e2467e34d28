// Glint: listens, without taking part, to the data blocks an acquisition
// sends to another host, and puts each complete block into a slot of a
// Glint stream file for the on-line sorts on this machine.
//
//   Glint [interface [source-host [protocol [streams [debug]]]]]
//
// Defaults: interface "eth1", the source host of GLINT_SOURCE_HOST (else
// "acqhost"), protocol "udp" ("tcp" selects the TCP data link), 4 streams,
// trace level 0.  SIGUSR1 prints the statistics; SIGTERM and SIGINT end it
// ("Glint: Terminated", status 0).  A failure at start-up or of the capture
// ends it with errno (1 when that is 0) as its status.  The stream files are
// created for this user only (GLINT_STREAM_MODE, octal, may widen that to a
// group: 0640 or 0660; others never get write access).
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "glint_snoop.h"
#include "plosk_cli.h"
#include "glint_stream.h"
#include "server_shell.h"

namespace {

int failed() {
  const int e = errno;
  std::fflush(stdout);
  return e != 0 ? e : 1;
}

int number_of(const char* what, const char* text) {
  long long v = 0;
  if (!plosk::cli::number(text, INT32_MIN, INT32_MAX, &v)) plosk::cli::bad_value(2, what, text, "not a number");
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: Glint [interface [source-host [protocol [streams [debug]]]]]\n"
                    "Defaults: eth1, GLINT_SOURCE_HOST (else acqhost), udp (tcp: the TCP data link),\n"
                    "4 streams (1 to 4, /var/tmp/Glint-stream<n>), trace level 0.\n");
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') plosk::cli::refuse(2, "unknown option %s", argv[i]);
  if (argc > 6) plosk::cli::refuse(2, "one argument too many: %s", argv[6]);
  const char* interface = argc > 1 ? argv[1] : "eth1";
  const char* env_host = std::getenv("GLINT_SOURCE_HOST");
  const char* source = argc > 2 ? argv[2] : (env_host != nullptr && *env_host ? env_host : "acqhost");
  const glint::Protocol protocol =
      argc > 3 && std::strcmp(argv[3], "tcp") == 0 ? glint::Protocol::kTcp : glint::Protocol::kUdp;
  const int nstreams = argc > 4 ? number_of("streams", argv[4]) : 4;
  glint::debug = argc > 5 ? number_of("debug", argv[5]) : 0;
  if (nstreams < 1 || nstreams > GLINT_STREAMS)
    plosk::cli::bad_value(2, "streams", argv[4], "1 to 4 stream files");
  unsigned mode = 0600;
  if (const char* m = std::getenv("GLINT_STREAM_MODE"); m != nullptr && *m) {
    char* end = nullptr;
    mode = static_cast<unsigned>(std::strtoul(m, &end, 8));
    if (*end != '\0' || (mode & ~0770u) != 0) {
      std::fprintf(stderr, "Glint: GLINT_STREAM_MODE %s is not a mode for the owner and a group\n", m);
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // glintInit: the source host, the fragment store, the capture and its filter.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  errno = 0;
  if (getaddrinfo(source, nullptr, &hints, &found) != 0 || found == nullptr) {
    if (errno == 0) errno = EHOSTUNREACH;
    const int e = errno;
    std::perror("glintInit - Couldn't find host entry");
    std::fprintf(stderr, "Glint: no address for the source host %s (the second argument, or GLINT_SOURCE_HOST)\n",
                 source);
    errno = e;
    return failed();
  }
  char address[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, address, sizeof address);
  freeaddrinfo(found);

  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* capture = pcap_create(interface, err);
  if (capture == nullptr) {
    std::printf("%s\n", err);
    return failed();
  }
  pcap_set_snaplen(capture, glint::kSnaplen);
  pcap_set_promisc(capture, 1);
  pcap_set_timeout(capture, 0);
  pcap_set_immediate_mode(capture, 1);  // each packet as it comes, not a ring block later
  pcap_set_buffer_size(capture, 8 << 20);
  if (pcap_activate(capture) < 0) {
    std::printf("%s\n", pcap_geterr(capture));
    pcap_close(capture);
    return failed();
  }
  if (pcap_datalink(capture) != DLT_EN10MB) {
    std::printf("Glint: %s is not an Ethernet interface\n", interface);
    pcap_close(capture);
    return 1;
  }
  if (pcap_snapshot(capture) > glint::kSnaplen)
    std::printf("snaplen raised from %d to %d\n", glint::kSnaplen, pcap_snapshot(capture));
  bpf_u_int32 net = 0, mask = PCAP_NETMASK_UNKNOWN;
  if (pcap_lookupnet(interface, &net, &mask, err) != 0) {
    std::printf("%s\n", err);
    mask = PCAP_NETMASK_UNKNOWN;
  }
  // Without its filter the capture would hand every packet of the interface
  // to the handlers: no filter, no capture.
  std::string filter_error;
  if (glint::install_filter(capture, address, protocol, mask, &filter_error) != 0) {
    std::printf("%s\n", filter_error.c_str());
    pcap_close(capture);
    return 1;
  }

  // The signals, answered in the loop below; the stream files.
  plosk::server::Signals signals;
  if (!signals.open({SIGTERM, SIGINT, SIGUSR1, SIGALRM})) {
    std::perror("Glint - failed to install cleanup signal handler");
    return failed();
  }
  if (glint::fileInit(GLINT_STREAM_PREFIX, nstreams, mode) != 0) return failed();

  // glint: packets until a signal ends it or the capture fails.
  if (pcap_setnonblock(capture, 1, err) != 0) {
    std::printf("%s\n", err);
    return failed();
  }
  const int capture_fd = pcap_get_selectable_fd(capture);
  glint::reset_state();
  const pcap_handler handler = protocol == glint::Protocol::kTcp ? glint::process_packet_tcp : glint::process_packet_udp;
  bool running = true;
  int status = 0;
  while (running) {
    pollfd fds[2] = {{capture_fd, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      status = failed();
      break;
    }
    if (fds[1].revents != 0) {
      signals.take([&](int sig) {
        if (sig == SIGUSR1) {
          std::printf("Glint statistics: accepts %d rejects %d\n", glint::accepts, glint::rejects);
        } else if (sig == SIGTERM || sig == SIGINT) {
          std::printf("Glint: Terminated\n");
          running = false;
          return false;
        }
        return true;  // SIGALRM only wakes the loop
      });
      if (!running) break;
    }
    if (fds[0].revents != 0) {
      const int n = pcap_dispatch(capture, -1, handler, nullptr);
      if (n == PCAP_ERROR) {
        std::printf("%s\n", pcap_geterr(capture));
        errno = EIO;
        status = failed();
        break;
      }
    }
  }
  pcap_close(capture);
  glint::fileClose();
  return status;
}
