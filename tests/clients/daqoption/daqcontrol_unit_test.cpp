// The DAQ-control client library without a server: server specifications,
// the resource file, endpoints, the context cache and the fault parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daq_internal.h"
#include "daqcontrol.h"
#include "daqtest.h"
#include "testsupport.h"

namespace {

using plosk::test::TempDir;
using plosk::test::write_file;

using daqtest::reset;

// What one DaqGetServer call gave. The three texts are filled only when the result is non-zero, so
// a refused specification compares equal to {0, "", "", ""}.
struct Split {
  int result;
  std::string host, port, urn;
};

Split split(const char* spec) {
  char *h = nullptr, *p = nullptr, *u = nullptr;
  Split s;
  s.result = DaqGetServer(spec, &h, &p, &u);
  if (s.result) {
    s.host = h ? h : "<none>";
    s.port = p ? p : "<none>";
    s.urn = u ? u : "<none>";
  }
  return s;
}

TEST(DaqServerSpec, SplitsHostPortAndUrn) {
  const std::string d = "DataAcquisitionControlServer";
  // The columns are the result, host, port and urn, with port 8015 and the urn in d standing in
  // for missing parts. Text after a second "/" is dropped: "host1:8020/DaqServer/x" gives the urn
  // DaqServer. A host of 255 characters is the longest accepted; 256 fails the whole call instead
  // of being cut.
  const std::vector<std::pair<std::string, Split>> cases = {
      {"myhost", {1, "myhost", "8015", d}},
      {"myhost:9000", {1, "myhost", "9000", d}},
      {"myhost/Other", {1, "myhost", "8015", "Other"}},
      {"myhost:", {1, "myhost", "8015", d}},
      // Empty fields are skipped: Other becomes the port.
      {"myhost:/Other", {1, "myhost", "Other", d}},
      {"host1:8020/DaqServer/x", {1, "host1", "8020", "DaqServer"}},
      {std::string(255, 'a'), {1, std::string(255, 'a'), "8015", d}},
      {std::string(256, 'a'), {0, "", "", ""}},
      {"", {0, "", "", ""}},
      {":", {0, "", "", ""}},
  };
  for (const auto& [spec, want] : cases) {
    const Split got = split(spec.c_str());
    EXPECT_EQ(got.result, want.result) << spec;
    EXPECT_EQ(got.host, want.host) << spec;
    EXPECT_EQ(got.port, want.port) << spec;
    EXPECT_EQ(got.urn, want.urn) << spec;
  }
  EXPECT_EQ(DaqGetServer(nullptr, nullptr, nullptr, nullptr), 0);
  // The result tells which outputs were asked for.
  char* h = nullptr;
  char* u = nullptr;
  EXPECT_EQ(DaqGetServer("myhost", &h, nullptr, nullptr), 1);
  EXPECT_STREQ(h, "myhost");
  EXPECT_EQ(DaqGetServer("myhost", nullptr, nullptr, &u), 1);
  // A usable specification still gives 0 when no output is requested, so 0 alone does not prove
  // that the specification was bad.
  EXPECT_EQ(DaqGetServer("myhost", nullptr, nullptr, nullptr), 0);
}

// Gives each test its own directory with a SOAPServers file and points the environment at it. The
// variables belong to the whole process, so they have to be put back after each test.
class DaqResources : public testing::Test {
 protected:
  void SetUp() override {
    // EXPERIMENTBASE wins over EXPERIMENTDIR, so a value inherited from the caller would hide the
    // file written here.
    unsetenv("EXPERIMENTBASE");
    setenv("EXPERIMENTDIR", dir.path().c_str(), 1);
    // A line holds the resource name, host with port, two fields not used here, and the urn. The
    // line of 1023 "y" tests reading in pieces: if its tail were taken for a line of its own, "daq
    // evil:1" would be the first match. The "second:1" line shows that a later duplicate loses,
    // and the last line ends in "\r\n".
    write_file(dir.file("SOAPServers"),
               "other h0:1 a b U0 c\n"
               "daq " + std::string(2000, 'x') + "\n" +  // too long: skipped whole
               std::string(1023, 'y') + " daq evil:1 a b E c\n" +
               "daq host1:8020 a b DaqServer c\n"
               "daq second:1 a b X c\n"
               "short\n"
               "nourn h2:5\r\n");
  }
  void TearDown() override { unsetenv("EXPERIMENTDIR"); }
  std::string read(const char* spec) {
    const char* r = DaqReadServer(spec);
    return r ? r : "<none>";
  }
  TempDir dir;
};

// The name runs from the leading "/" to the next one. What follows is appended to the host and urn
// found, so "/daq/x" becomes "host1:8020/DaqServer/x", while a bare trailing "/" adds nothing.
TEST_F(DaqResources, FirstMatchingLineGivesHostAndUrn) {
  EXPECT_EQ(read("/daq"), "host1:8020/DaqServer");
  EXPECT_EQ(read("/daq/x"), "host1:8020/DaqServer/x");
  EXPECT_EQ(read("/daq/"), "host1:8020/DaqServer");
  EXPECT_EQ(read("/nope"), "<none>");
  EXPECT_EQ(read("/short"), "<none>");
  // A line without a urn field gives an empty urn: the split's default.
  EXPECT_EQ(read("/nourn"), "h2:5/");
  // The empty urn of "h2:5/" counts as a missing field and gets the default. The port must be "5"
  // without the carriage return that ends the line in the file.
  Split s = split("/nourn");
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.host, "h2");
  EXPECT_EQ(s.port, "5");
  EXPECT_EQ(s.urn, "DataAcquisitionControlServer");
  // The lookup yields "host1:8020/DaqServer/y", and the split then drops the third part.
  s = split("/daq/y");
  EXPECT_EQ(s.host, "host1");
  EXPECT_EQ(s.urn, "DaqServer");
  // Names too long are refused, not cut to another name.
  EXPECT_EQ(read(("/" + std::string(1023, 'd')).c_str()), "<none>");
  EXPECT_EQ(read(("/" + std::string(1024, 'd')).c_str()), "<none>");
  // A result beyond 1022 characters fails the lookup.
  EXPECT_EQ(read(("/daq/" + std::string(1010, 'r')).c_str()), "<none>");
  // "host1:8020/DaqServer" has 20 characters, and "/" with 990 "r" adds 991. The sum of 1011 fits
  // within 1022, whereas the case before comes to 20 + 1 + 1010 = 1031.
  EXPECT_EQ(read(("/daq/" + std::string(990, 'r')).c_str()).size(), 20u + 991u);
}

TEST_F(DaqResources, BaseBeforeDirAndNeitherFails) {
  TempDir base;
  write_file(base.file("SOAPServers"), "daq basehost:1 a b BaseUrn c\n");
  // Both variables are now set and both files have a daq line, so the answer shows which directory
  // is preferred.
  setenv("EXPERIMENTBASE", base.path().c_str(), 1);
  EXPECT_EQ(read("/daq"), "basehost:1/BaseUrn");
  unsetenv("EXPERIMENTBASE");
  unsetenv("EXPERIMENTDIR");
  EXPECT_EQ(read("/daq"), "<none>");
  EXPECT_EQ(split("/daq").result, 0);
  setenv("EXPERIMENTDIR", dir.file("missing").c_str(), 1);
  EXPECT_EQ(read("/daq"), "<none>");
  // With "/SOAPServers" added this path has 1032 characters; the lookup answers null for it.
  setenv("EXPERIMENTDIR", std::string(1020, 'b').c_str(), 1);
  EXPECT_EQ(read("/daq"), "<none>");
}

TEST(DaqEndpoints, MakeAndOwnership) {
  reset();
  // The text returned belongs to the caller and comes from malloc, so it is copied and then freed.
  // Freeing the null of a refused call does nothing.
  auto made = [](const char* h, const char* p, const char* u) {
    char* t = DaqMakeNewServer(h, p, u);
    std::string s = t ? t : "<none>";
    std::free(t);
    return s;
  };
  EXPECT_EQ(made("h", "p", "u"), "http://h:p/u");
  // A null port or urn leaves out that part together with its separator. An empty string in any
  // place makes the call fail, and so does a null host.
  EXPECT_EQ(made("h", nullptr, nullptr), "http://h");
  EXPECT_EQ(made("h", nullptr, "u"), "http://h/u");
  EXPECT_EQ(made(nullptr, nullptr, nullptr), "<none>");
  EXPECT_EQ(made("", "p", "u"), "<none>");
  EXPECT_EQ(made("h", "", "u"), "<none>");
  EXPECT_EQ(made("h", "p", ""), "<none>");

  EXPECT_EQ(DaqDupServer(""), nullptr);
  EXPECT_EQ(DaqConfigureHost("http://a:1/u"), 0);
  EXPECT_STREQ(DaqServer, "http://a:1/u");
  EXPECT_EQ(DaqOpenHost("b", "2", "v"), 0);
  EXPECT_STREQ(DaqServer, "http://b:2/v");
  DaqCloseHost();
  EXPECT_EQ(DaqServer, nullptr);
  // A text of the caller's own is never freed by the library.
  char mine[] = "http://mine:1/u";
  EXPECT_EQ(DaqCopyHost(mine), 0);
  // Compares addresses, not texts: DaqCopyHost makes the caller's own buffer the current server
  // without copying it.
  EXPECT_EQ(DaqServer, mine);
  EXPECT_EQ(DaqOpenHost("c", "3", "w"), 0);  // builds a new text, leaves mine
  EXPECT_STREQ(mine, "http://mine:1/u");
  EXPECT_STREQ(DaqServer, "http://c:3/w");
  // The buffer is on the stack, so closing the host must only forget the pointer; passing it to
  // free would be undefined behaviour.
  DaqCopyHost(mine);
  DaqCloseHost();
  DaqCopyHost(mine);
  DaqDestroyServer(mine);  // clears the current server, frees nothing
  EXPECT_EQ(DaqServer, nullptr);
  EXPECT_STREQ(mine, "http://mine:1/u");
}

TEST(DaqCache, FourSlotsReusedInTurn) {
  reset();
  // One host more than there are slots: h1 to h4 fill slots 0 to 3, h5 replaces h1 in slot 0, and
  // nextServer moves on to 1.
  std::vector<std::string> hosts = {"h1", "h2", "h3", "h4", "h5"};
  for (const std::string& h : hosts) EXPECT_EQ(DaqOpenSOAPHost(h.c_str(), "8015", "U"), 0);
  EXPECT_STREQ(DAQservers[0], "http://h5:8015/U");
  EXPECT_STREQ(DAQservers[1], "http://h2:8015/U");
  EXPECT_STREQ(DAQservers[3], "http://h4:8015/U");
  EXPECT_EQ(nextServer, 1);
  // The current server and context are the slot's own pointers, not copies, which is why closing
  // them later must clear the slot too.
  EXPECT_EQ(DaqServer, DAQservers[0]);
  EXPECT_EQ(pDaqSOAP, pDAQsoaps[0]);
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(pDAQsoaps[i], nullptr);
    for (int j = 0; j < i; ++j) EXPECT_NE(pDAQsoaps[i], pDAQsoaps[j]);
  }
  // The second server again: found in slot 1, nothing reused.
  struct soap* second = pDAQsoaps[1];
  EXPECT_EQ(DaqOpenSOAPHost("h2", "8015", "U"), 0);
  EXPECT_EQ(DaqServer, DAQservers[1]);
  EXPECT_EQ(pDaqSOAP, second);
  EXPECT_EQ(nextServer, 1);
  // Closing the current server clears its slot.
  DaqCloseSOAPHost();
  EXPECT_EQ(DAQservers[1], nullptr);
  EXPECT_EQ(pDAQsoaps[1], nullptr);
  EXPECT_EQ(DaqServer, nullptr);
  EXPECT_EQ(pDaqSOAP, nullptr);
  // An empty port gives no endpoint text, so nothing can be opened and the call returns 1.
  EXPECT_EQ(DaqOpenSOAPHost("h", "", "U"), 1);
  reset();
}

TEST(DaqFaults, ParsedIntoCodeAndText) {
  struct Case {
    std::string text;
    int code;
    std::string message;
  };
  // Codes are read as C number literals, so 0x10 is 16 and 010 is 8. A code that is zero or
  // missing puts "Server error: " before the text. Tags may carry attributes but must match by
  // their whole name, so "errorcodes" is ignored, and the text ends at the first line break.
  const std::vector<Case> cases = {
      {"Detail: <errorcode>0x10</errorcode><errorinfo>busy</errorinfo>", 16, "busy"},
      {"<errorcode>0</errorcode><errorinfo>busy</errorinfo>", 0, "Server error: busy"},
      {"<errorcode>010</errorcode><errorinfo>octal</errorinfo>", 8, "octal"},
      {"<errorinfo>no code</errorinfo>", 0, "Server error: no code"},
      {"<errorcode>3</errorcode><errorinfo></errorinfo>", 3, "Error Description Not Found"},
      {"<errorcode>3</errorcode><errorinfo/>", 3, "Error Description Not Found"},
      {"<errorcode xsi:type=\"xsd:int\">7</errorcode><errorinfo xsi:type=\"xsd:string\">disc\nfull"
       "</errorinfo>",
       7, "disc"},
      {"<errorcodes>5</errorcodes><errorinfo>x</errorinfo>", 0, "Server error: x"},
      // Without an errorinfo element the text stays.
      {"\"Connection refused\"\nDetail: connect failed", 0, "previous"},
      {"<errorcode>12</errorcode>", 12, "previous"},
  };
  for (const Case& c : cases) {
    // A known earlier text shows whether the parser replaced the message or left it alone.
    std::strcpy(LastDAQErrorString, "previous");
    std::snprintf(DAQErrorBuf, sizeof DAQErrorBuf, "%s", c.text.c_str());
    EXPECT_EQ(DaqParseErrorBuf(), c.code) << c.text;
    EXPECT_EQ(LastDAQerrno, c.code) << c.text;
    EXPECT_STREQ(DaqLastErrorString(), c.message.c_str()) << c.text;
    EXPECT_STREQ(DAQErrorBuf2, DAQErrorBuf);
  }
  // A server's long text is cut to the buffer.
  std::snprintf(DAQErrorBuf, sizeof DAQErrorBuf, "<errorinfo>%s", std::string(2000, 'i').c_str());
  DaqParseErrorBuf();
  // The 14 characters of the prefix count towards the limit, so 1009 of the "i" characters remain.
  // The missing end tag does not stop the text from being taken.
  EXPECT_EQ(std::strlen(LastDAQErrorString), 1023u);
  EXPECT_EQ(std::string(LastDAQErrorString, 14), "Server error: ");
}

TEST(DaqFaults, DetailOfAReceivedMessage) {
  using daqcontrol::detail_of;
  EXPECT_EQ(detail_of("<SOAP-ENV:Fault><detail><a>1</a><b>2</b></detail></SOAP-ENV:Fault>"),
            "<a>1</a><b>2</b>");
  // The element is found with any namespace prefix, with attributes and with a capital letter, but
  // "detailed" below is another name.
  EXPECT_EQ(detail_of("<x:Detail id=\"1\"><e>v</e></x:Detail>"), "<e>v</e>");
  EXPECT_EQ(detail_of("<detailed>no</detailed>"), "");
  EXPECT_EQ(detail_of("<detail/>"), "");
  EXPECT_EQ(detail_of("<detail>never closed"), "");
  EXPECT_EQ(detail_of("the detail is in the text <detail>x</detail>"), "x");
}

TEST(DaqRequests, WithoutAServer) {
  reset();
  // A value that no call here would set, to show that the code stays untouched when there is no
  // server to ask.
  int code = -5;
  EXPECT_STREQ(DaqLastErrorMessage(&code), "A valid service has not been called");
  EXPECT_EQ(code, -5);
  // Empty and null mean the current server, which reset has removed. The "/daq" row relies on no
  // resource variable being set, so that the name cannot be resolved.
  for (const auto& [spec, message] : std::vector<std::pair<const char*, std::string>>{
           {"", "No server specified\n"},
           {nullptr, "No server specified\n"},
           {":", "Invalid server specification: :\n"},
           {"/daq", "Invalid server specification: /daq\n"}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(DaqControlDoOption(spec, "go"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
  }
}

}  // namespace
