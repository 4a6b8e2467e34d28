// What sasclient printed, taken apart: the protocol status, the first line
// of each kind ("cap", "values", ...) and every listed name.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace plosk::test {

struct SasReply {
  int status = -1;  // the protocol status sasclient printed, -1 when none
  std::string out;  // standard output and error
  std::map<std::string, std::string> field;  // first word -> rest of line
  std::vector<std::string> names;            // the names of "name ..." lines
};

inline SasReply parse_sasclient(const RunResult& r) {
  SasReply rep;
  rep.out = r.out + r.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "name") rep.names.push_back(rest.substr(0, rest.find(' ')));
    if (!rep.field.count(key)) rep.field[key] = rest;
    if (key == "status" && rep.status < 0) rep.status = std::stoi(rest);
  }
  return rep;
}

// sasclient against a memory spectrum server on `port` (program 28000000 +
// port mod 1000), with the capability after the command word of every
// command that takes one.
inline SasReply sasclient_at(int port, const std::string& cap, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {bin_path("sasclient"), "-p", std::to_string(port), "-P",
                                   std::to_string(28000000 + port % 1000)};
  for (size_t i = 0; i < args.size(); ++i) {
    argv.push_back(args[i]);
    if (i == 0 && args[0] != "null" && args[0] != "auth") argv.push_back(cap);
  }
  return parse_sasclient(run(argv));
}

}  // namespace plosk::test
