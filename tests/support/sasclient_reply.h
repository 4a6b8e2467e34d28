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

}  // namespace plosk::test
