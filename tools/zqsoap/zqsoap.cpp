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

#include "plosk_cli.h"
#include "soapH.h"
#include "zqsort.nsmap"

namespace {

long number(const std::string& option, const char* text) {
  long long v = 0;
  if (!plosk::cli::number(text, 0, 65535, &v)) plosk::cli::bad_value(2, option.c_str(), text, "0 to 65535");
  return static_cast<long>(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 11000, timeout = 30;
  std::string command;
  bool words = false;
  // The command's words are sent as they are: only the options in front of
  // them ask for help or are refused.
  plosk::cli::usage(1, argv, "usage: zqsoap [--host H] [--port P] [--timeout S] command words...\n");
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const bool valued = a == "--host" || a == "--port" || a == "--timeout";
    if (!words && valued && i + 1 >= argc) plosk::cli::refuse(2, "%s needs a value", a.c_str());
    if (!words && (a == "--help" || a == "-h")) {
      plosk::cli::help();
    } else if (!words && a == "--host") {
      host = argv[++i];
    } else if (!words && a == "--port") {
      port = number(a, argv[++i]);
    } else if (!words && a == "--timeout") {
      timeout = number(a, argv[++i]);
    } else if (!words && a == "--") {
      words = true;
    } else if (!words && a.rfind("--", 0) == 0) {
      plosk::cli::refuse(2, "unknown option %s", a.c_str());
    } else {
      words = true;
      if (!command.empty()) command += ' ';
      command += a;
    }
  }
  if (command.empty()) plosk::cli::refuse(2, "no command");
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
