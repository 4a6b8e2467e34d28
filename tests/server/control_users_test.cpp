// Who may command each control service: root (and so the server's own
// user, here root) is answered; another local user, whose requests come
// from the loopback address like everyone's, is refused with the
// protocol's refusal and a log line that names its uid; the service's
// users setting lets it in.  A table of the services, each started as a
// program and asked by its standard client.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport.h"

using namespace plosk::test;

namespace {

std::string soap_ping(const char* urn) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns=\"" +
         std::string(urn) + "\"><SOAP-ENV:Body><ns:ping/></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::vector<std::string> curl(int port) {
  return {"/usr/bin/curl", "-s", "-m", "20", "-H", "Content-Type: text/xml", "--data-binary", "@-",
          "http://127.0.0.1:" + std::to_string(port) + "/"};
}

struct Service {
  const char* name;
  std::vector<std::string> server;  // the program and its arguments
  std::vector<std::string> env;     // besides VKNBASE
  std::vector<std::string> config;  // file (below the base) and its text, pairs
  const char* ready;                // in its output once it serves
  const char* users;                // the setting of the users it serves
  std::vector<std::string> request;
  std::string input;     // the request's standard input
  const char* answered;  // in the request's output when it was served
  const char* refused;   // in the server's output when it refused another user
};

std::vector<Service> services() {
  const std::string sizes_eb =
      "bindir " + bin_path("ebworker.d") +
      "\ninputbuffers 8\ninputbuffersize 1024\nprefilterbuffers 8\nprefilterbuffersize 1024\n"
      "maxclusters 4\nclusterbuffers 16\nclusterbuffersize 256\noutputbuffers 8\noutputbuffersize 1024\n";
  return {
      {"the sort scheduler",
       {bin_path("ZQsortSchedule"), "-d", "BASE", "-p", "15021"},
       {"ZQSORT_WAIT_DIVISOR=100"},
       {},
       "Command thread entered",
       "ZQSORT_ALLOWED_USERS",
       {bin_path("zqsoap"), "--port", "15021", "s state"},
       "",
       "OK",
       "Scheduler: refused connection from 127.0.0.1 port "},
      {"the event builder's master",
       {bin_path("VKNmain")},
       {"VKN_EB_WAIT_DIVISOR=100"},
       {"config/Linux64_eb.cf", sizes_eb},
       "VKN processes ready for Use",
       "VKNEB_SOAP_USERS",
       curl(15560),
       soap_ping("urn:vknEB"),
       "<ret>0</ret>",
       "Main: refused connection from 127.0.0.1 port "},
      {"the filter",
       {bin_path("VKNFilter")},
       {"VKN_EB_WAIT_DIVISOR=10"},
       {"config/Linux64_filter.cf", "inputbuffers 8\ninputbuffersize 1024\noutputbuffers 4\noutputbuffersize 1024\n"},
       "VKN processes ready for Use",
       "VKNFILTER_ALLOWED_USERS",
       curl(15550),
       soap_ping("urn:vknFilter"),
       "<ret>0</ret>",
       "VKNFilter: refused connection from 127.0.0.1 port "},
      {"the memory spectrum server",
       {bin_path("Vastrel"), "-f"},
       {},
       {},
       "Spectrum Access Server installed on port 10230",
       "VASTREL_ALLOWED_USERS",
       {bin_path("sasclient"), "-p", "10230", "-P", "28000230", "null"},
       "",
       "null reply",
       "Spectrum access server: request from 127.0.0.1 port "},
  };
}

std::vector<std::string> as(uid_t uid, std::vector<std::string> argv) {
  const std::string id = std::to_string(uid);
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  return argv;
}

TEST(ControlUsers, OnlyRootTheServersUserAndTheListedUsersCommandAServer) {
  for (const Service& s : services()) {
    SCOPED_TRACE(s.name);
    for (const std::string users : {"", "root,sasother"}) {
      SCOPED_TRACE(users);
      TempDir base;
      std::filesystem::create_directories(base.file("config"));
      for (size_t i = 0; i + 1 < s.config.size(); i += 2) write_file(base.file(s.config[i]), s.config[i + 1]);
      for (const char* o : {"vkncontrol", "vknrawdatabuffers", "vknprefilterbuffers", "vknclusterbuffers",
                            "vknoutputbuffers", "filtercontrol", "filterprocessbuffers", "filterinputbuffers",
                            "filteroutputbuffers"})
        unlink(("/dev/shm/" + std::string(o)).c_str());
      std::vector<std::string> argv = s.server;
      for (std::string& a : argv)
        if (a == "BASE") a = base.path();
      std::vector<std::string> env = s.env;
      env.push_back("VKNBASE=" + base.path());
      if (!users.empty()) env.push_back(std::string(s.users) + "=" + users);
      Background server(argv, base.path(), env);
      auto said = [&] { return server.out() + server.err(); };
      ASSERT_TRUE(eventually([&] { return said().find(s.ready) != std::string::npos; }, std::chrono::seconds(30)))
          << said();
      const RunResult root = run(s.request, s.input);
      EXPECT_NE(root.out.find(s.answered), std::string::npos) << "root: " << root.out << root.err;
      const RunResult other = run(as(kOtherUid, s.request), s.input);
      if (users.empty()) {
        EXPECT_EQ(other.out.find(s.answered), std::string::npos) << other.out;
        EXPECT_TRUE(eventually([&] {
          const std::string out = said();
          const size_t at = out.find(s.refused);
          return at != std::string::npos && out.find(" (uid 2002, not an allowed user)", at) != std::string::npos;
        }))
            << said();
      } else {
        EXPECT_NE(other.out.find(s.answered), std::string::npos) << "sasother: " << other.out << other.err;
      }
      EXPECT_EQ(server.stop(SIGTERM, std::chrono::seconds(20)), 0) << said();
    }
  }
}

}  // namespace
