// zqsoap: sends one command line to a sort scheduler's SOAP service
// ("urn:zqsort", ns:zqsortcommand) and prints the reply.
//
//   zqsoap [--host H] [--port P] [--timeout S] command words...
//
// The words are joined by blanks into one command line.  Exit status 0 when
// a reply came (whatever it says), 1 when the call failed (the fault on
// standard error), 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "soapH.h"
#include "zqsort.nsmap"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: zqsoap [--host H] [--port P] [--timeout S] command words...\n");
  std::exit(2);
}

long number(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) usage();
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 11000, timeout = 30;
  std::string command;
  bool words = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!words && a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (!words && a == "--port" && i + 1 < argc) {
      port = number(argv[++i]);
    } else if (!words && a == "--timeout" && i + 1 < argc) {
      timeout = number(argv[++i]);
    } else if (!words && a == "--") {
      words = true;
    } else {
      words = true;
      if (!command.empty()) command += ' ';
      command += a;
    }
  }
  if (!words) usage();
  struct soap soap;
  soap_init(&soap);
  soap.connect_timeout = static_cast<int>(timeout);
  soap.recv_timeout = static_cast<int>(timeout);
  soap.send_timeout = static_cast<int>(timeout);
  const std::string endpoint = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                               std::to_string(port) + "/";
  char* ret = nullptr;
  int status = 0;
  if (soap_call_ns__zqsortcommand(&soap, endpoint.c_str(), nullptr, command.data(), &ret) != SOAP_OK) {
    soap_print_fault(&soap, stderr);
    status = 1;
  } else {
    std::printf("%s\n", ret != nullptr ? ret : "");
  }
  soap_destroy(&soap);
  soap_end(&soap);
  soap_done(&soap);
  return status;
}
