// DoOption requests against the test DAQ-control server on loopback: through
// the client library on its kept-alive context, against plain HTTP posts of
// the same envelope on one kept-alive socket; and whole daqoption runs
// against curl runs posting that envelope.  Each figure is a ratio to its
// baseline of the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daqcontrol.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

// Sends the same option by four routes to a server started here as a child process: raw posts,
// library calls, daqoption runs and curl runs. The server must be listening before the raw socket
// connects. Each route is timed by per_second, and all four share one failed flag, which is
// checked before any figure is printed.
const int kPort = 18030;

// Both post and the curl runs send this one string, so the two baselines carry the same body.
const std::string kEnvelope =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:ns2=\"urn:DataAcquisitionControlServer\"><SOAP-ENV:Body><ns2:DoOption><Parameter "
    "xsi:type=\"xsd:string\">go </Parameter></ns2:DoOption></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// One POST on a kept-alive socket; false when the answer does not come.
bool post(int fd) {
  // The connection stays open after the request, so Content-Length is what tells the server where
  // the body ends.
  const std::string request = "POST /DataAcquisitionControlServer HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                              std::to_string(kEnvelope.size()) +
                              "\r\nConnection: keep-alive\r\nSOAPAction: \"\"\r\n\r\n" + kEnvelope;
  // A short send counts as a failure; the rest is not sent.
  if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return false;
  std::string in;
  char buffer[4096];
  // The end of the answer has to be found by counting, as a kept-alive connection does not close
  // after it. With the blank line at offset 120 and a length of 300, the answer is complete at 120
  // + 4 + 300 = 424 bytes.
  for (;;) {
    const size_t head = in.find("\r\n\r\n");
    if (head != std::string::npos) {
      const size_t at = in.find("Content-Length: ");
      // The 16 skips the searched text itself, up to the first digit. Without that header the
      // length is taken as 0 and the answer ends at the blank line.
      const size_t length = at == std::string::npos ? 0 : std::strtoul(in.c_str() + at + 16, nullptr, 10);
      if (in.size() >= head + 4 + length) return true;
    }
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Zero means the peer has closed and a negative value is an error; either way the answer is
    // incomplete.
    if (n <= 0) return false;
    in.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  // Whole program runs have their own, smaller count, since each one starts a process.
  const int runs = argc > 2 ? std::atoi(argv[2]) : 100;
  Background server({bin_path("daq_fake_server"), "-p", std::to_string(kPort)});
  if (!wait_tcp_listening(kPort)) {
    std::fprintf(stderr, "bench: the test server did not start (run inside the isolation helper)\n");
    return 1;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("bench: connect");
    return 1;
  }
  bool failed = false;
  const std::string spec = "127.0.0.1:" + std::to_string(kPort);
  // The |= does not short-circuit, so every request is still sent after a failure and the flag
  // keeps it.
  const double plain = per_second(n, [&] { failed |= !post(fd); });
  const double library = per_second(n, [&] { failed |= DaqControlDoOption(spec.c_str(), "go") != 0; });
  close(fd);
  const double programs = per_second(runs, [&] { failed |= run({bin_path("daqoption"), spec, "go"}).status != 0; });
  // The @- makes curl read the body from standard input, which run fills with kEnvelope.
  const double curls = per_second(runs, [&] {
    failed |= run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-H", "Content-Type: text/xml", "-H",
                   "SOAPAction: \"\"", "--data-binary", "@-", "http://" + spec + "/DataAcquisitionControlServer"},
                  kEnvelope)
                  .status != 0;
  });
  // One failed request discards all the figures, since a request that fails early would distort
  // its rate.
  if (failed) {
    std::fprintf(stderr, "bench: a request failed\n");
    return 1;
  }
  std::printf("plain HTTP post (kept alive):  %8.0f requests/s\n", plain);
  std::printf("DaqControlDoOption:            %8.0f requests/s   ratio to plain post %.3f\n", library,
              library / plain);
  std::printf("curl run:                      %8.1f runs/s\n", curls);
  std::printf("daqoption run:                 %8.1f runs/s       ratio to curl run %.3f\n", programs,
              programs / curls);
  DaqCloseSOAPHost();
  return 0;
}
