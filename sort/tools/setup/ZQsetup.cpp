// ZQsetup: prepares a user's access to the shared-memory spectrum server of
// the sort on the node where the user logs in, and writes the one-line
// shell snippet "/tmp/set-expdir-<user>" that a login script sources.
//
// On a spectrum-server node (one of ZQSETUP_SERVER_NODES, names separated
// by blanks or commas; none by default) it makes sure that the user has an
// experiment directory for the apparatus "sort.<node>" with a capability
// file, connects it, and when it cannot connect authorises the user (empty
// password: the server trusts this host) and claims the apparatus; the
// snippet then sets EXPERIMENTDIR to that directory.  Elsewhere the snippet
// names the null experiment.  ZQSETUP_NETWORK names the network in the
// trace banner.  QX is the install root (default /Velmo), QXTRACE the
// diagnostic level.
//
// The experiment directory is made owner-only; the snippet is written
// beside its final name and renamed over it, never over a file that is not
// this user's own, and never for a directory name a shell would read as
// more than a name.  Exit status 0, 255 on any failure.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "plosk_cli.h"
#include "qx.h"
#include "qxtool.h"
#include "trusted_files.h"

namespace {

constexpr const char* version = "1.0";
constexpr const char* kNullExperiment = "/Velmo/experiments/NULL";
constexpr const char* kCapabilities = "capabilities";

int trace = 0;
std::string user;

[[noreturn]] void setup_error(const std::string& text) {
  fflush(stdout);
  fprintf(stderr, ">>>Tarquen spectrum server initialisation failed\n");
  fprintf(stderr, "%s\n", text.c_str());
  if (trace >= 1) {
    const time_t now = time(nullptr);
    char when[32] = "";
    ctime_r(&now, when);
    when[24] = '\0';
    fprintf(stderr, "setup failed for user %s at %s:\n", user.c_str(), when);
    QXdisplayResources(stderr);
  }
  exit(255);
}

[[noreturn]] void qx_setup_error(const char* call) {
  char text[128];
  snprintf(text, sizeof text, ">>>error @%4X in %s", QXerrno, call);
  setup_error(text);
}

bool server_node(const std::string& node) {
  const char* list = getenv("ZQSETUP_SERVER_NODES");
  if (!list) return false;
  const std::string s = list;
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = s.find_first_not_of(" \t,", i);
    if (start == std::string::npos) break;
    const size_t end = std::min(s.find_first_of(" \t,", start), s.size());
    if (strcasecmp(s.substr(start, end - start).c_str(), node.c_str()) == 0) return true;
    i = end;
  }
  return false;
}

// A directory name the snippet can hold as one plain shell word.
bool shell_safe(const std::string& s) {
  for (const char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && !strchr("/._+,:@%=-", c)) return false;
  return !s.empty();
}

void write_snippet(const std::string& experiment) {
  const std::string path = "/tmp/set-expdir-" + user;
  plosk::files::Replacement f;
  std::string why;
  if (!f.open(path, 0600, why) || f.stream() == nullptr) setup_error("could not write " + path + ": " + strerror(errno));
  fprintf(f.stream(), "setenv EXPERIMENTDIR %s\n", experiment.c_str());
  if (!f.commit(why)) setup_error("could not write " + path + ": " + strerror(errno));
}

// 1 a directory, 0 absent, -1 (errno set) anything else.
int directory_state(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: ZQsetup   (no arguments)\n"
                    "On a spectrum-server node: the user's experiment for the sort apparatus of the node,\n"
                    "claimed; writes the line that sets EXPERIMENTDIR for the login script to source.\n");
  if (argc > 1) plosk::cli::refuse(8, "takes no arguments: %s", argv[1]);
  trace = sorttools::trace_from_env("QXTRACE");
  if (trace) {
    const char* network = getenv("ZQSETUP_NETWORK");
    printf("setting trace=%d\n", trace);
    printf("Spectrum server access setup program version %s\n", version);
    printf("Network %s\n", network ? network : "local");
  }

  const struct passwd* pw = getpwuid(geteuid());
  if (!pw || !pw->pw_name || !*pw->pw_name || strchr(pw->pw_name, '/')) {
    fflush(stdout);
    fprintf(stderr, "User name not known\n");
    return 255;
  }
  user = pw->pw_name;

  const char* qx = getenv("QX");
  const std::string root = qx ? qx : "/Velmo";
  char host[257] = "";
  const std::string node = gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "unknown";
  if (trace >= 1) printf("node name=%s\n", node.c_str());

  if (!server_node(node)) {
    write_snippet(kNullExperiment);
    return 0;
  }

  printf("Setting up access to shared memory spectrum server...\n");
  const std::string apparatus = "sort." + node;
  const char* home = getenv("HOME");
  const std::string experiments = home ? std::string(home) + "/.qxexperiments" : root + "/experiments";
  const std::string experiment = experiments + "/" + apparatus;
  if (!shell_safe(experiment)) setup_error("experiment directory name not usable in a shell: " + experiment);
  if (home) {
    const int state = directory_state(experiments);
    if (state == 0) {
      if (trace >= 1) printf("Create new experiments directory\n");
      if (mkdir(experiments.c_str(), 0755) != 0) setup_error("could not create experiments directory: " + experiments);
    } else if (state < 0) {
      fflush(stdout);
      perror(home);
      setup_error("could not access experiment directory: " + experiments);
    }
  }
  if (trace >= 1) printf("experiment path set to %s\n", experiment.c_str());

  if (QXsetExperimentPath(experiment.c_str()) == -1) {
    char text[64];
    snprintf(text, sizeof text, " [@%4X]", QXerrno);
    setup_error("could not set experiment path: " + experiment + text);
  }
  const std::string apparatus_path = root + "/apparatus";

  const int state = directory_state(experiment);
  if (state == 1) {
    if (QXsetApparatusPath(apparatus_path.c_str()) < 0) qx_setup_error("QXsetApparatusPath");
    if (trace >= 1) printf("connecting to experiment...\n");
    if (QXconnectExperiment(kCapabilities) >= 0) {
      if (trace >= 2) {
        printf("experiment connected with existing resources:\n");
        fflush(stdout);
        QXdisplayResources(stdout);
      }
    } else {
      QXdeleteExperiment(kCapabilities);
      QXcreateExperiment(kCapabilities);
      if (trace >= 1) printf("connecting to experiment (1st connect failed)...\n");
      if (QXconnectExperiment(kCapabilities) < 0) qx_setup_error("QXconnectExperiment");
      if (QXauthorise(user.c_str(), "") < 0) qx_setup_error("QXauthorise");
      QXfreeApparatus(apparatus.c_str());
      QXdetachApparatus(apparatus.c_str());
      if (QXattachApparatus(apparatus.c_str()) < 0) qx_setup_error("QXattachApparatus");
      if (trace >= 1) printf("Attempt to claim apparatus: %s\n", apparatus.c_str());
      if (QXclaimApparatus(apparatus.c_str()) < 0) qx_setup_error("QXclaimApparatus");
    }
  } else {
    if (state < 0) {
      fflush(stdout);
      perror(experiment.c_str());
      setup_error("could not access experiment directory: " + experiment);
    }
    if (trace >= 1) printf("Create new experiment directory: %s\n", experiment.c_str());
    if (mkdir(experiment.c_str(), 0700) != 0) {
      fflush(stdout);
      perror(experiment.c_str());
      setup_error("could not create experiment directory: " + experiment);
    }
    if (trace >= 1) printf("creating experiment capability file...\n");
    if (QXcreateExperiment(kCapabilities) < 0) qx_setup_error("QXcreateExperiment");
    if (trace >= 1) printf("connecting to experiment...\n");
    if (QXconnectExperiment(kCapabilities) < 0) qx_setup_error("QXconnectExperiment");
    if (QXsetApparatusPath(apparatus_path.c_str()) < 0) qx_setup_error("QXsetApparatusPath");
    if (QXattachApparatus(apparatus.c_str()) < 0) qx_setup_error("QXattachApparatus");
    if (QXauthorise(user.c_str(), "") < 0) qx_setup_error("QXauthorise");
    if (trace >= 1) printf("Attempt to claim apparatus: %s\n", apparatus.c_str());
    if (QXclaimApparatus(apparatus.c_str()) < 0) qx_setup_error("QXclaimApparatus");
  }

  if (trace >= 1) {
    fflush(stdout);
    if (QXdisplayResources(stdout) < 0) qx_setup_error("QXdisplayResources");
  }
  fflush(stdout);
  write_snippet(experiment);
  return 0;
}
