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
// system library provides; without their versions.
inline std::set<std::string> nm_symbols(const std::string& path, bool defined) {
  const auto r = plosk::test::run({"/usr/bin/nm", "-D", defined ? "--defined-only" : "--undefined-only", path});
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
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

// Defined symbols of an object, or the undefined ones that neither a
// versioned system library nor a library the object links provides (those
// the host must export).  A sanitizer's runtime gives its own names and some
// of the C library's unversioned: the linked libraries' names are left out.
inline std::set<std::string> symbols(const std::string& path, bool defined) {
  std::set<std::string> names = nm_symbols(path, defined);
  if (defined) return names;
  const auto r = plosk::test::run({"/usr/bin/ldd", path});
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("=> /");
    if (at == std::string::npos) continue;
    const std::string lib = line.substr(at + 3, line.find(' ', at + 3) - (at + 3));
    for (const std::string& name : nm_symbols(lib, true)) names.erase(name);
  }
  return names;
}

// An input plug-in's shared object defines the contract's entries and
// exports nothing else (get_free_buffer aside), and every name it needs is
// one that ZQsortInput exports.
inline void expect_input_plugin_contract(const std::string& so) {
  SCOPED_TRACE(so);
  const std::set<std::string> defined = symbols(so, true);
  for (const char* entry : {"input_handler_init", "tarquen_translator_init", "input_handler_open",
                            "input_handler_setpos", "input_handler_read", "input_handler_close",
                            "input_handler_flush", "input_handler_command", "tarquen_translator"})
    EXPECT_TRUE(defined.count(entry)) << entry;
  for (const std::string& s : defined)
    EXPECT_TRUE(s.rfind("input_handler_", 0) == 0 || s.rfind("tarquen_translator", 0) == 0 ||
                s == "get_free_buffer" || s[0] == '_')
        << "exports " << s;
  const std::set<std::string> host = symbols(plosk::test::bin_path("ZQsortInput"), true);
  for (const std::string& s : symbols(so, false)) {
    if (s.rfind("__", 0) == 0) continue;
    EXPECT_TRUE(host.count(s)) << s << " is not exported by ZQsortInput";
  }
}

}  // namespace plugin_test
