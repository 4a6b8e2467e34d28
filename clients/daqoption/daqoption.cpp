// daqoption: sends one option string to a DAQ-control server with the
// DoOption operation.
#include <cstdio>
#include <cstring>
#include <string>

#include "daqcontrol.h"

int main(int argc, char** argv) {
  static const char* const kDefault = "localhost:8015/DataAcquisitionControlServer";
  if (argc < 3) {
    const char* me = argc > 0 ? argv[0] : "daqoption";
    std::fprintf(stderr, "Usage:\n\t%s <server> <option string>\n", me);
    std::fprintf(stderr, "\t%s /<resource> <option string>\n\t\tresource name from $EXPERIMENTDIR/SOAPServers\n",
                 me);
    std::fprintf(stderr, "\t%s -d <option string>\n\t\tdefault server (%s)\n", me, kDefault);
    return 1;
  }
  const char* specification = std::strcmp(argv[1], "-d") == 0 ? kDefault : argv[1];
  std::string option;
  for (int i = 2; i < argc; ++i) {
    option += argv[i];
    option += ' ';
  }
  const int result = DaqControlDoOption(specification, option.c_str());
  DaqCloseSOAPHost();
  return result == 0 ? 0 : 255;
}
