// The dynamic symbols of a plug-in or host, for the tests that check what a
// plug-in exports and what it needs of the host.
#pragma once

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace plugin_test {

// Defined symbols of an object, or the undefined ones that no versioned
// system library provides (those the host must export).
inline std::set<std::string> symbols(const std::string& path, bool defined) {
  const auto r = plosk::test::run({"/usr/bin/nm", "-D", defined ? "--defined-only" : "--undefined-only", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 2) continue;
    const std::string& name = f.back();
    const std::string& type = f[f.size() - 2];
    if (!defined && (name.find('@') != std::string::npos || type == "w" || type == "v")) continue;  // system or weak
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

}  // namespace plugin_test
