// daqoption: sends one option string to a DAQ-control server with the
// DoOption operation.
#include <cstdio>
#include <cstring>
#include <string>

#include "daqcontrol.h"
#include "plosk_cli.h"

namespace {

// Why the call failed, as one line: the server's own error when it answered
// with one, else what the SOAP layer saw (refused connection, time-out,
// HTTP error).
std::string reason() {
  const std::string server = DaqLastErrorString();
  if (SOAPDAQerrno != 0 || server != "No error seen") return "the server answered: " + server;
  const std::string fault = DAQErrorBuf;
  const size_t open = fault.find('"'), close = open == std::string::npos ? open : fault.find('"', open + 1);
  std::string why = close == std::string::npos ? fault.substr(0, fault.find('\n'))
                                                : fault.substr(open + 1, close - open - 1);
  const size_t detail = fault.find("Detail: ");
  if (detail != std::string::npos) {
    const std::string d = fault.substr(detail + 8, fault.find('\n', detail) - detail - 8);
    if (!d.empty() && d != "[no detail]") why += " (" + d + ")";
  }
  return why.empty() ? "no answer" : why;
}

}  // namespace

int main(int argc, char** argv) {
  static const char* const kDefault = "localhost:8015/DataAcquisitionControlServer";
  const char* me = argc > 0 ? argv[0] : "daqoption";
  std::string usage = std::string("Usage:\n\t") + me + " <server> <option string>\n" + "\t" + me +
                      " /<resource> <option string>\n\t\tresource name from $EXPERIMENTDIR/SOAPServers\n" + "\t" +
                      me + " -d <option string>\n\t\tdefault server (" + kDefault + ")\n";
  // The option words are the server's: only the first word asks for help.
  plosk::cli::usage(argc > 1 ? 2 : argc, argv, usage);
  if (argc < 3) plosk::cli::refuse(1, argc < 2 ? "no server and no option string" : "no option string");
  const char* specification = std::strcmp(argv[1], "-d") == 0 ? kDefault : argv[1];
  char *host = nullptr, *port = nullptr, *urn = nullptr;
  long long number = 0;
  if (DaqGetServer(specification, &host, &port, &urn) && !plosk::cli::number(port, 1, 65535, &number))
    plosk::cli::refuse(255, "bad port '%s' in %s: a port is 1 to 65535", port, specification);
  std::string option;
  for (int i = 2; i < argc; ++i) {
    option += argv[i];
    option += ' ';
  }
  const int result = DaqControlDoOption(specification, option.c_str());
  if (result != 0 && DAQErrorBuf[0] != '\0')
    std::fprintf(stderr, "%s: %s: %s\n", plosk::cli::name().c_str(), specification, reason().c_str());
  DaqCloseSOAPHost();
  return result == 0 ? 0 : 255;
}
