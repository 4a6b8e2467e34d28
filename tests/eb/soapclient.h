// The event builder's control service as the tests reach it: hand-written
// SOAP envelopes posted with curl.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace ebtest {

inline std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:ns=\"urn:vknEB\"><SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

inline std::string post(const std::string& xml, const std::vector<std::string>& extra = {}, int port = 15560) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-m", "20", "-H", "Content-Type: text/xml",
                                   "--data-binary", "@-"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
  return plosk::test::run(argv, xml, std::chrono::seconds(30)).out;
}

inline std::string between(const std::string& s, const std::string& open, const std::string& close) {
  size_t a = s.find(open);
  if (a == std::string::npos) return "<none>";
  a += open.size();
  size_t b = s.find(close, a);
  return b == std::string::npos ? "<none>" : s.substr(a, b - a);
}

// The reply of a command, or "FAULT:" and the fault string.
inline std::string command(const std::string& cls, const std::string& cmd, const std::string& value) {
  std::string r = post(envelope("<ns:command><classname>" + cls + "</classname><commandname>" + cmd +
                                "</commandname><value>" + value + "</value></ns:command>"));
  if (r.find("<SOAP-ENV:Fault>") != std::string::npos) {
    EXPECT_NE(r.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos) << r;
    return "FAULT:" + between(r, "<faultstring>", "</faultstring>");
  }
  if (r.find("<ret/>") != std::string::npos) return "";
  return between(r, "<ret>", "</ret>");
}

inline std::string ping(int port = 15560) {
  return between(post(envelope("<ns:ping/>"), {}, port), "<ret>", "</ret>");
}

// Waits for the master to reach a state; the bound only guards against a
// hang (forced flushes take many polls, longer on a loaded machine).
inline bool state_is(const std::string& s) {
  return plosk::test::eventually([&] { return command("config", "state", "?") == s; }, std::chrono::seconds(90));
}

}  // namespace ebtest
