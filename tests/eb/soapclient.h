// The event builder's control service as the tests reach it: hand-written
// SOAP envelopes posted with curl.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace ebtest {

inline std::string envelope(const std::string& body, const std::string& urn = "urn:vknEB") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:ns=\"" +
         urn + "\"><SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

inline std::string post(const std::string& xml, const std::vector<std::string>& extra = {}, int port = 15560) {
  return plosk::test::post_xml(xml, port, extra);
}

inline std::string between(const std::string& s, const std::string& open, const std::string& close) {
  return plosk::test::text_between(s, open, close);
}

// The reply of a command, or "FAULT:" and the fault string.
// (Another service: its port and namespace.)
inline std::string command(const std::string& cls, const std::string& cmd, const std::string& value,
                           int port = 15560, const std::string& urn = "urn:vknEB") {
  std::string r = post(envelope("<ns:command><classname>" + cls + "</classname><commandname>" + cmd +
                                    "</commandname><value>" + value + "</value></ns:command>",
                                urn),
                       {}, port);
  if (r.find("<SOAP-ENV:Fault>") != std::string::npos) {
    EXPECT_NE(r.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos) << r;
    return "FAULT:" + between(r, "<faultstring>", "</faultstring>");
  }
  if (r.find("<ret/>") != std::string::npos) return "";
  return between(r, "<ret>", "</ret>");
}

inline std::string ping(int port = 15560, const std::string& urn = "urn:vknEB") {
  return between(post(envelope("<ns:ping/>", urn), {}, port), "<ret>", "</ret>");
}

// Waits for the master to reach a state; the bound only guards against a
// hang (forced flushes take many polls, longer on a loaded machine).
inline bool state_is(const std::string& s) {
  return plosk::test::eventually([&] { return command("config", "state", "?") == s; }, std::chrono::seconds(90));
}

}  // namespace ebtest
