// VKNmain, the master of the event builder.  It creates the control block
// and the buffer pools, reads its configuration, starts the five worker
// programs and then runs the run-state machine: the control service (main
// thread) writes commands into the block, the run-control thread `vknmain`
// carries them out by writing request states into the workers' words and
// waiting, a bounded number of times, for their answers.  master.h tells
// which part lives where.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ebexports.h"
#include "plosk_cli.h"
#include "master.h"
#include "qxstore.h"

namespace ebmaster {

Master master;

namespace {

void variables_init() {
  ebsh->systemState = UNINITIALISED;
  const char* base = std::getenv("VKNBASE");
  if (base == nullptr) base = "/Velmo/VKN/EventBuilder";
  if (std::strlen(base) + std::strlen("/config") >= sizeof ebsh->configdir)
    startup_failure("VKN process base directory too long");
  std::snprintf(master.base_directory, sizeof master.base_directory, "%s", base);
  std::snprintf(ebsh->basedir, sizeof ebsh->basedir, "%s", base);
  std::snprintf(ebsh->configdir, sizeof ebsh->configdir, "%s/config", base);
  ebsh->setupdir[0] = '\0';
  ebsh->specdir[0] = '\0';
  ebsh->trace = 10;
  ebsh->transmit_state_event = 0;
  ebsh->transmit_state_output = 0;
  ebsh->transmit_state_cluster = 0;
  ebsh->maxrawdatabuffersize = 65536;
  ebsh->maxoutputbuffersize = 65536;
  ebsh->outputfilesize = 2;
  ebsh->statistics = statistics_words(&ebsh->stats);
  std::memset(&ebsh->stats, 0, sizeof ebsh->stats);
}

// What the command line asks for.  It is decoded before anything is made,
// so that a bad argument leaves no pid file and no control block behind.
struct Arguments {
  int port = 15560;
  const char* basedir = nullptr;  // a base directory given on the line
};

constexpr const char* kUsage =
    "usage: VKNmain [-p<port>] [-t<digit>] [-d<value>] [basedir]\n"
    "  -p<port>  the port of the SOAP control service (default 15560)\n"
    "  -t<digit> prints the debug level only; -d<value> is taken and ignored\n"
    "  basedir   the base directory until the configuration sets one (default: VKNBASE,\n"
    "            else /Velmo/VKN/EventBuilder); the configuration is <VKNBASE>/config/Linux64_eb.cf\n";

// Decodes the command line; the reason after a bad argument, else "".  The
// lines of the options themselves ("Set debug level") are printed only when
// `announce` is set: the line is checked first, before anything is made,
// and decoded again with them in their place in the start-up's output.
std::string decode_args(int argc, char** argv, Arguments* args, bool announce) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      if (std::strlen(a) >= sizeof ebsh->basedir) return std::string("Base directory ") + a + " too long";
      args->basedir = a;
      continue;
    }
    const char* attached = a[1] != '\0' ? a + 2 : a + 1;
    switch (a[1]) {
      case 'p': {
        const char* v = attached[0] != '\0' ? attached : (i + 1 < argc ? argv[++i] : "");
        char* end = nullptr;
        long port = std::strtol(v, &end, 10);
        if (end == v || *end != '\0' || port <= 0 || port >= 65536)
          return std::string("Invalid port \"") + v + "\" for -p";
        args->port = static_cast<int>(port);
        break;
      }
      case 't': {  // the attached digit only
        int level = (static_cast<unsigned char>(attached[0]) & 0x0f);
        if (announce) std::printf("Set debug level to %d ...\n", level > 9 ? 1 : level);
        break;
      }
      case 'd':
        if (attached[0] == '\0' && i + 1 < argc) ++i;
        break;
      default:
        return std::string("Unknown argument -") + a[1] + " specified";
    }
  }
  return "";
}

}  // namespace

}  // namespace ebmaster

using namespace ebmaster;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  thistask = "Main";
  plosk::cli::usage(argc, argv, kUsage);
  Arguments args;
  if (const std::string wrong = decode_args(argc, argv, &args, false); !wrong.empty()) {
    std::printf("VKN process decode arg failure\n");
    std::fflush(stdout);
    plosk::cli::refuse_as_is(8, "%s", wrong.c_str());
  }
  master.soap_port = args.port;
  if (setup_pid("VKNmain") != 0) {
    std::printf("VKN process startup failure - already running?\n");
    return 8;
  }
  if (!control_space_init()) startup_failure(nullptr);
  set_spectrum_store(qx_spectrum_store());
  variables_init();
  std::printf("Basedir %s\n", ebsh->basedir);
  decode_args(argc, argv, &args, true);
  if (args.basedir != nullptr) std::snprintf(ebsh->basedir, sizeof ebsh->basedir, "%s", args.basedir);
  std::printf("Basedir %s\n", ebsh->basedir);
  set_trace(0, 0);

  install_signals();
  pthread_t thread;
  if (pthread_create(&thread, nullptr, vknmain, nullptr) != 0) startup_failure("VKN process thread failure");
  while (master.control_tid.load() == 0) long_wait_msecs(1000);
  if (trace_level() != 0) std::printf("Server: process thread tid %d pid %d\n", master.control_tid.load(), getpid());
  std::printf("Server: process thread tid %d pid %d debug %d\n", static_cast<int>(thread), master.control_tid.load(),
              trace_level());

  serve_control_service();
}
