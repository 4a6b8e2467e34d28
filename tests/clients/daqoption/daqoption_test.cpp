// daqoption and the DAQ-control client library against the test server on
// loopback; xmllint reads the requests as an independent XML parser and curl
// talks to the test server as an independent SOAP client.  In private
// namespaces: the servers use fixed ports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "daq_fake.h"
#include "daqcontrol.h"
#include "daqtest.h"
#include "testsupport.h"

namespace {

using plosk::test::bin_path;
using plosk::test::DaqFake;
using plosk::test::RunResult;
using plosk::test::TempDir;
using plosk::test::write_file;

// Servers that accept and never answer are given up after 2 s.
// No resource file unless a test names one.
const bool kShortTimeout = (setenv("DAQTIMEOUT", "2", 1), unsetenv("EXPERIMENTBASE"),
                            unsetenv("EXPERIMENTDIR"), true);

// Runs the program through env, which removes both resource variables first, so that a test sees
// only the settings it passes in env. Finding daqoption by its bare name through PATH also gives
// its messages the plain "daqoption:" prefix.
RunResult daqoption(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  const std::string bindir = std::filesystem::path(bin_path("daqoption")).parent_path();
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "EXPERIMENTBASE", "-u", "EXPERIMENTDIR",
                                   "PATH=" + bindir + ":/usr/bin:/bin"};
  // Assignments must stand before the program name, because env takes the first word without "="
  // as the command to run.
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back("daqoption");
  argv.insert(argv.end(), args.begin(), args.end());
  return plosk::test::run(argv, "", std::chrono::seconds(60));
}

// Everything after the first blank line, which ends the HTTP headers; the 4 skips "\r\n\r\n"
// itself. A request without a blank line gives an empty body.
std::string body_of(const std::string& request) {
  const size_t at = request.find("\r\n\r\n");
  return at == std::string::npos ? "" : request.substr(at + 4);
}

// An XPath expression over an XML text, evaluated by xmllint.
std::string xpath(const std::string& xml, const std::string& expression) {
  TempDir d;
  write_file(d.file("x.xml"), xml);
  // Only standard output is used, so complaints of xmllint about bad XML do not mix with the
  // value. The one line break it prints at the end is removed below, which lets results be
  // compared exactly.
  std::string out = plosk::test::run({"/usr/bin/xmllint", "--xpath", expression, d.file("x.xml")}).out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using daqtest::reset;

TEST(Daqoption, SendsDoOptionAsSoap11) {
  DaqFake fake(18015);
  RunResult r = daqoption({"127.0.0.1:18015", "go", "now"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Joining both streams checks in one step that a successful call prints nothing at all.
  EXPECT_EQ(r.out + r.err, "");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& q = requests[0];
  // The specification had no urn, so the path is the default one.
  EXPECT_EQ(q.substr(0, q.find("\r\n")), "POST /DataAcquisitionControlServer HTTP/1.1");
  EXPECT_NE(q.find("\r\nSOAPAction: \"\"\r\n"), std::string::npos) << q;
  const std::string body = body_of(q);
  EXPECT_EQ(xpath(body, "string(namespace-uri(/*))"), "http://schemas.xmlsoap.org/soap/envelope/");
  // The path starts at the root, so DoOption has to be a direct child of Body. Matching by
  // local-name() and namespace-uri() leaves the sender free to choose its prefixes.
  EXPECT_EQ(xpath(body, "count(/*[local-name()='Envelope']/*[local-name()='Body']/*[local-name()="
                        "'DoOption' and namespace-uri()='urn:DataAcquisitionControlServer'])"),
            "1");
  // Each option word is sent with a space after it, so go and now arrive as "go now " with a
  // trailing space. The parameter itself is in no namespace.
  EXPECT_EQ(xpath(body, "string(//*[local-name()='DoOption']/*[local-name()='Parameter' and "
                        "namespace-uri()=''])"),
            "go now ");
  EXPECT_EQ(xpath(body, "string(//*[local-name()='Parameter']/@*[local-name()='type'])"), "xsd:string");

  // -d: the default server.
  DaqFake on_default(8015);
  r = daqoption({"-d", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(on_default.requests().size(), 1u);
  // The address used for the default server is visible only in the Host header, since the request
  // line carries just the path.
  EXPECT_NE(on_default.requests()[0].find("Host: localhost:8015\r\n"), std::string::npos);
  // The answered ResponseCode is not examined.
  DaqFake refusing(18016, {"--response-code", "3"});
  EXPECT_EQ(daqoption({"127.0.0.1:18016", "x"}).status, 0);
}

TEST(Daqoption, UsageAndUnusableServers) {
  RunResult r = daqoption({"onlyone"});
  // Wrong usage exits with 1. A call that fails exits with 255, which is what -1 becomes in the
  // eight bits of an exit status.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "daqoption: no option string\n"
            "Usage:\n\tdaqoption <server> <option string>\n"
            "\tdaqoption /<resource> <option string>\n\t\tresource name from $EXPERIMENTDIR/SOAPServers\n"
            "\tdaqoption -d <option string>\n\t\tdefault server "
            "(localhost:8015/DataAcquisitionControlServer)\n");
  r = daqoption({"--help"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test. Help that was
  // asked for goes to standard output, while the usage text after an error goes to standard error.
  EXPECT_EQ(r.out.rfind("Usage:\n\tdaqoption <server>", 0), 0u) << r.out;
  // A port that cannot be one; nothing listens; neither resource variable is set.
  r = daqoption({"127.0.0.1:99999", "go"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("daqoption: bad port '99999' in 127.0.0.1:99999: a port is 1 to 65535\nUsage:", 0), 0u)
      << r.err;
  // No test server is started on this port, so the loopback interface refuses the connection at
  // once and no timeout is involved.
  r = daqoption({"127.0.0.1:18017", "go"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out + r.err, "daqoption: 127.0.0.1:18017: Connection refused (connect failed in tcp_connect())\n");
  // The helper has removed both resource variables, so the name cannot be resolved. The library's
  // own message is the only line, without the program's prefix.
  r = daqoption({"/daq", "x"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Invalid server specification: /daq\n");
}

TEST(Daqoption, FaultsAndBrokenAnswers) {
  // daqoption leaves DAQPrintError at 0: the fault itself is not printed,
  // one line says why the call failed.
  const std::pair<const char*, const char*> answers[] = {
      {"fault", "the server answered: busy"},
      {"fault-text", "the server answered: busy"},
      {"http500", "HTTP 500 Internal Server Error"},
      {"close", "End of file or no input"},
      {"huge", "Error 200"},
      {"silent", "timed out"},
  };
  for (const auto& [answer, why] : answers) {
    // A new server for each answer on the same port, so the one before must have released it when
    // it went out of scope. The "silent" answer ends only through the client's timeout.
    DaqFake fake(18018, {"--answer", answer});
    RunResult r = daqoption({"127.0.0.1:18018", "go"});
    EXPECT_EQ(r.status, 255) << answer;
    EXPECT_EQ(r.out, "") << answer;
    EXPECT_EQ(r.err.rfind("daqoption: 127.0.0.1:18018: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    // The first line break is also the last character. Empty text would satisfy this too, as both
    // sides become npos; the prefix check above rules that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

TEST(Daqoption, ResourcesFromSoapServers) {
  DaqFake fake(18019);
  TempDir dir, base;
  // Both files give the same name and address and differ only in the urn, so the path of the
  // request tells which file was read.
  write_file(dir.file("SOAPServers"), "daq 127.0.0.1:18019 a b Other c\n");
  write_file(base.file("SOAPServers"), "daq 127.0.0.1:18019 a b FromBase c\n");
  const std::string experiment = "EXPERIMENTDIR=" + dir.path();
  EXPECT_EQ(daqoption({"/daq", "x"}, {experiment}).status, 0);
  // The extra part reaches the specification but is dropped when it is split, so the path is still
  // /Other.
  EXPECT_EQ(daqoption({"/daq/y", "x"}, {experiment}).status, 0);
  EXPECT_EQ(daqoption({"/daq", "x"}, {experiment, "EXPERIMENTBASE=" + base.path()}).status, 0);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "POST /Other HTTP/1.1");
  EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "POST /Other HTTP/1.1");
  EXPECT_EQ(requests[2].substr(0, requests[2].find("\r\n")), "POST /FromBase HTTP/1.1");
  // An unknown name fails before anything is sent and names the specification as it was typed.
  RunResult r = daqoption({"/nothere", "x"}, {experiment});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Invalid server specification: /nothere\n");
}

TEST(DaqLibrary, FaultsBecomeCodeAndText) {
  // Each row pairs the test server's options with the code and text expected from the library.
  // Rows without --code or --info show that server's defaults, 16 and "busy". The last row nests
  // both elements inside another one, and they are still found.
  const std::vector<std::pair<std::vector<std::string>, std::pair<int, std::string>>> cases = {
      {{"--answer", "fault"}, {16, "busy"}},
      {{"--answer", "fault-text"}, {16, "busy"}},
      {{"--answer", "fault", "--code", "0"}, {0, "Server error: busy"}},
      {{"--answer", "fault", "--info", ""}, {16, "Error Description Not Found"}},
      {{"--answer", "fault", "--detail", "<error><errorcode>5</errorcode><errorinfo>wrapped</errorinfo></error>"},
       {5, "wrapped"}},
  };
  for (const auto& [options, want] : cases) {
    // The servers of this loop share one port, so the library would find its cached context again
    // and try a connection to a server that has ended.
    reset();
    DaqFake fake(18020, options);
    // A text that each fault must overwrite; if it remained, the parser had not run or had found
    // no errorinfo.
    std::strcpy(LastDAQErrorString, "No error seen");
    EXPECT_EQ(DaqControlDoOption("127.0.0.1:18020", "go"), -1);
    EXPECT_EQ(LastDAQerrno, want.first) << options.back();
    EXPECT_EQ(SOAPDAQerrno, want.first);
    EXPECT_STREQ(DaqLastErrorString(), want.second.c_str()) << options.back();
  }
  // Printed on standard error only when asked for.
  reset();
  DaqFake fake(18020, {"--answer", "fault"});
  DAQPrintError = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(DaqControlDoOption("127.0.0.1:18020", "go"), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("DAQ error"), std::string::npos);
  // The flag is global, so it is put back to keep later faults in this process silent.
  DAQPrintError = 0;
  // A request without a fault clears SOAPDAQerrno.
  DaqFake answering(18021);
  EXPECT_EQ(DaqControlDoOption("127.0.0.1:18021", "go"), 0);
  EXPECT_EQ(SOAPDAQerrno, 0);
  reset();
}

TEST(DaqLibrary, KeepsConnectionsAndNeverFallsBackOnTheLastServer) {
  reset();
  DaqFake fake(18022);
  // The first call opens a cache slot for this endpoint. The second finds the same slot and
  // context, and with it the open connection.
  EXPECT_EQ(DaqControlDoOption("127.0.0.1:18022/A", "one"), 0);
  EXPECT_EQ(DaqControlDoOption("127.0.0.1:18022/A", "two"), 0);
  // An empty specification means the current server.
  EXPECT_EQ(DaqControlDoOption("", "three"), 0);
  auto names = fake.names();
  // Has to stop the test on failure, because the first name is indexed below.
  ASSERT_EQ(names.size(), 3u);
  // One kept-alive connection for the three requests.
  const std::string conn = names[0].substr(0, names[0].find('-'));
  // The part of a name before "-" is the same for requests that came over one connection, so equal
  // prefixes prove that it was reused.
  for (const std::string& n : names) EXPECT_EQ(n.substr(0, n.find('-')), conn) << n;
  // A specification that cannot be used sends nothing, also not to the
  // server of the earlier calls.
  for (const char* bad : {":", "/daq"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(DaqControlDoOption(bad, "four"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Invalid server specification: ") + bad + "\n");
  }
  // Still the three requests from before: the refused specifications reached no server.
  EXPECT_EQ(fake.requests().size(), 3u);

  int code = 0;
  EXPECT_EQ(DaqControlDoOption("127.0.0.1:18022/A", "five"), 0);
  DaqFake with_error(18023, {"--last-error", "7", "disc full"});
  EXPECT_EQ(DaqControlDoOption("127.0.0.1:18023", "go"), 0);
  // DaqLastErrorMessage sends a GetLastError request to the current server, here the one on 18023,
  // and returns the text and code from its answer.
  EXPECT_STREQ(DaqLastErrorMessage(&code), "disc full");
  EXPECT_EQ(code, 7);
  EXPECT_NE(with_error.requests().back().find("GetLastError"), std::string::npos);
  DaqFake faulting(18024, {"--answer", "fault", "--code", "9", "--info", "gone"});
  // The result does not matter here; the call makes the faulting server the current one for the
  // query that follows.
  DaqControlDoOption("127.0.0.1:18024", "go");
  // When GetLastError itself ends in a fault, the caller gets this fixed text, and the fault's
  // code is found in LastDAQerrno.
  EXPECT_STREQ(DaqLastErrorMessage(&code), "No response - is service defined correctly?");
  EXPECT_EQ(LastDAQerrno, 9);
  reset();
}

TEST(DaqFakeServer, AnswersAStandardClient) {
  // curl, not gSOAP, posts an envelope: the test server answers as a SOAP
  // 1.1 server does, so what the library reads is a real exchange.
  DaqFake fake(18025, {"--response-code", "4"});
  const std::string envelope =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:ns2=\"urn:DataAcquisitionControlServer\"><SOAP-ENV:Body><ns2:DoOption><Parameter>go</Parameter>"
      "</ns2:DoOption></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  // The envelope is the child's standard input, which "@-" makes curl read. With --data-binary it
  // is posted byte for byte, as the exact comparison of the body below needs.
  RunResult r = plosk::test::run({"/usr/bin/curl", "-s", "-m", "20", "-H", "Content-Type: text/xml",
                                  "-H", "SOAPAction: \"\"", "--data-binary", "@-",
                                  "http://127.0.0.1:18025/DataAcquisitionControlServer"},
                                 envelope);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(xpath(r.out, "string(//*[local-name()='DoOptionResponse' and "
                         "namespace-uri()='urn:DataAcquisitionControlServer']/ResponseCode)"),
            "4");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(body_of(fake.requests()[0]), envelope);
  DaqFake faulting(18026, {"--answer", "fault"});
  // Without its fail option curl prints the body whatever the HTTP status is, so the fault can be
  // read here. In SOAP 1.1 the detail element has no namespace, so the plain name matches.
  r = plosk::test::run({"/usr/bin/curl", "-s", "-m", "20", "--data-binary", "@-",
                        "http://127.0.0.1:18026/DataAcquisitionControlServer"},
                       envelope);
  EXPECT_EQ(xpath(r.out, "string(//*[local-name()='Fault']/detail/errorinfo)"), "busy");
}

}  // namespace
