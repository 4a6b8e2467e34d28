// Parsers of the DAQ-control client library, apart for the tests: the
// lookup of a resource name in the text of a "SOAPServers" file, and the
// detail of a received fault.
#pragma once

#include <istream>
#include <string>

namespace daqcontrol {

// Longest line of a resource file that is read (longer ones are skipped
// whole, never read in pieces).
constexpr size_t kMaxResourceLine = 1023;

// The first line whose first blank-separated field is `name` gives field 2
// (the host, with an optional ":port") + "/" + field 5 (the urn) + `rest`
// when `rest` is longer than one character.  False when no line matches,
// the matching line has no host, or the result is longer than 1022
// characters.
bool find_resource(std::istream& in, const std::string& name, const std::string& rest,
                   std::string* result);

// The content of the first detail element (any prefix, either case) of a
// received message, or nothing.
std::string detail_of(const std::string& message);

}  // namespace daqcontrol
