// VKNFilter, the stand-alone filter: one process that takes VKN data from a
// data link or block files through the BGO veto and time-window filters to
// a tape server, block files or nowhere, controlled over SOAP.  Start-up
// here; filter.h tells which part lives where.
//
//   VKNFilter [-p<port>] [-t<digit>] [-d<value>]
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "clustersetup.h"
#include "filter.h"
#include "log_severity.h"
#include "plosk_cli.h"
#include "qxstore.h"
#include "versiondate.h"

using namespace vknfilter;

namespace {

// A start-up failure: the line, nothing left behind, status 8.
[[noreturn]] void startup_failure(const char* text) {
  if (text != nullptr) std::printf("%s\n", text);
  remove_shared_objects();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(8);
}

constexpr const char* kUsage =
    "usage: VKNFilter [-p<port>] [-t<digit>] [-d<value>]\n"
    "  -p<port>  the SOAP port of the run control (default 15550)\n"
    "  -t<digit> debug level; -d<value> is taken and ignored\n"
    "The configuration is <VKNBASE>/config/Linux64_filter.cf (VKNBASE, else /Velmo/VKN/EventBuilder).\n";

// What is wrong with the command line ("" when nothing is), found before
// the control block is made.
std::string command_line_fault(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == '\0') return "Invalid argument format found";
    const char* attached = a + 2;
    switch (a[1]) {
      case 'p': {
        const char* v = attached[0] != '\0' ? attached : (i + 1 < argc ? argv[++i] : "");
        long long port = 0;
        if (!plosk::cli::number(v, 1, 65535, &port)) return std::string("Invalid SOAP port ") + v;
        break;
      }
      case 't':
        break;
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

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, kUsage);
  if (const std::string wrong = command_line_fault(argc, argv); !wrong.empty())
    plosk::cli::refuse_as_is(8, "%s", wrong.c_str());
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  eb::thistask = "Main";
  std::time_t stamp = versiondate;
  char banner[160];
  std::snprintf(banner, sizeof banner, Process::libversion, "Linux64", std::ctime(&stamp));
  std::printf("%s", banner);
  banner[strcspn(banner, "\n")] = '\0';  // the logger takes one line
  eb::logMessage(MSG_S_INFORMATION, "", banner, "");

  if (!control_space_init()) startup_failure(nullptr);
  variables_init();
  decode_args(argc, argv);
  std::printf("VKN process base dir: %s\n", sd->basedir);
  std::snprintf(sd->configdir, sizeof sd->configdir, "%.248s/config", sd->basedir);
  std::snprintf(process.configfile, sizeof process.configfile, "%s/Linux64_filter.cf", sd->configdir);

  init_config_variables();
  if (read_configfile(process.configfile) != 0 || !set_config_variables())
    startup_failure("VKN process configfile read failure");
  if (buffer_space_init() != 0) startup_failure("VKN process buffer space allocation failure");
  if (buffers_init() != 0) startup_failure("VKN process buffer initialisation failure");

  spectra_init();
  eb::set_spectrum_store(eb::qx_spectrum_store());
  eb::shmhist_reset_spectable();
  if (eb::shmhist_initialise() != 0) startup_failure("VKN process shmhist_initialise failure");
  clustersetup::diagnostics = {"VKNFilter", &sd->trace, &sd->debug, 0x2};

  // The service's port first: a filter that cannot serve starts no thread.
  if (!bind_service()) startup_failure(nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, server_process_thread, nullptr) != 0)
    startup_failure("VKN process thread failure");
  pthread_detach(thread);
  while (process.process_tid.load() == 0) eb::wait_msecs(10);
  std::printf("VKNF Server: Process thread tid %08x pid %d\n", static_cast<unsigned>(process.process_tid.load()),
              static_cast<int>(getpid()));

  const int rc = serve_service();
  if (rc != 0) std::fprintf(stderr, "VKNFilter: service wait failed: %s\n", std::strerror(rc));
  end_process(0);
}
