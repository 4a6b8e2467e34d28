// Stub event-builder worker for tests: one program that attaches the control
// block and the pools as a worker does, records its pid file and answers the
// master's requests in its state word.  Its role comes from the name it is
// started under (a link named VKNinput, VKNoutput, VKNprefilter, VKNcluster
// or VKNeventsearch) or from its first argument.
//
// Settings, read once at start:
//   EBWORKER_IGNORE     comma-separated requests (1, 2, 4, 6, 8) left unanswered
//   EBWORKER_HOLD       comma-separated requests answered only once the file
//                       that EBWORKER_RELEASE names exists
//   EBWORKER_INIT_FAIL  non-zero: answer INITIALISE requests with 0 (failure)
//   EBWORKER_SPECTRA    non-zero: the event search declares the statistics
//                       spectra "ebstub_map" (2-D, 8 x 6, 16-bit) and
//                       "ebstub_hits" (1-D, 64 channels, 32-bit) at
//                       INITIALISE, maps them after the master's set-up and
//                       adds a fixed pattern of counts on every GO: 7 in
//                       channel 3 and 1 in channel 10 of ebstub_hits, 5 at
//                       x 2, y 5 of ebstub_map
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "ebversion.h"

namespace {

struct Role {
  const char* program;
  const char* task;
  volatile int EBshared::*word;
};

// Pointers to the state words; eventState and outputState are plain ints in
// the block, read through a volatile view.
volatile int& word_of(const char* program) {
  EBshared* b = eb::ebsh;
  if (std::strcmp(program, "VKNinput") == 0) return b->inputState;
  if (std::strcmp(program, "VKNprefilter") == 0) return b->prefilterState;
  if (std::strcmp(program, "VKNcluster") == 0) return b->clusterState;
  if (std::strcmp(program, "VKNeventsearch") == 0) return *const_cast<volatile int*>(&b->eventState);
  return *const_cast<volatile int*>(&b->outputState);
}

const char* task_of(const std::string& program) {
  if (program == "VKNinput") return "Input";
  if (program == "VKNoutput") return "Output";
  if (program == "VKNprefilter") return "PreFilter";
  if (program == "VKNcluster") return "Cluster";
  if (program == "VKNeventsearch") return "EventSearch";
  return nullptr;
}

std::string base_name(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s != nullptr ? s + 1 : path;
}

// The requests a comma-separated list in the environment names.
std::set<int> requests_in(const char* variable) {
  std::set<int> out;
  const char* v = std::getenv(variable);
  if (v == nullptr) return out;
  std::string s = v;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!item.empty()) out.insert(std::atoi(item.c_str()));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The stub's statistics spectra and their table indices.
struct StubSpectra {
  int map = -1;
  int hits = -1;
  bool mapped = false;

  void declare() {
    eb::hist_init();
    mapped = false;
    eb::hist2d_define("ebstub_map", &map, 8, 6);
    eb::hist1d_define("ebstub_hits", &hits, 64);
  }
  bool connect() {
    mapped = eb::hist_address() == 0 && eb::shmhist_connect() != nullptr;
    return mapped;
  }
  void add_counts() {
    if (!mapped) return;
    auto* h = static_cast<int32_t*>(eb::ebsh->spectable[hits].address);
    auto* m = static_cast<uint16_t*>(eb::ebsh->spectable[map].address);
    for (int k = 0; k < 7; ++k) eb::hist1d_inc(h, 3);
    eb::hist1d_inc(h, 10);
    for (int k = 0; k < 5; ++k) eb::hist2d_inc(m, 2, 5, 6);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string program = base_name(argv[0]);
  if (task_of(program) == nullptr && argc > 1) program = argv[1];
  const char* task = task_of(program);
  if (task == nullptr) {
    std::fprintf(stderr, "usage: ebworker VKNinput|VKNoutput|VKNprefilter|VKNcluster|VKNeventsearch\n");
    return 2;
  }
  prctl(PR_SET_NAME, program.c_str(), 0, 0, 0);
  const std::set<int> ignore = requests_in("EBWORKER_IGNORE");
  const std::set<int> hold = requests_in("EBWORKER_HOLD");
  const char* release = std::getenv("EBWORKER_RELEASE");
  auto held = [&](int request) {
    return hold.count(request) != 0 && (release == nullptr || access(release, F_OK) != 0);
  };
  const char* fail = std::getenv("EBWORKER_INIT_FAIL");
  const bool init_fail = fail != nullptr && std::atoi(fail) != 0;
  const char* with_spectra = std::getenv("EBWORKER_SPECTRA");
  const bool spectra = with_spectra != nullptr && std::atoi(with_spectra) != 0 && program == "VKNeventsearch";
  StubSpectra stub;

  if (!eb::control_space_init()) return 8;
  eb::version_guard(task);
  if (eb::buffer_space_init() != 0) return 8;
  if (program == "VKNprefilter") eb::prefilter_buffers_init();
  if (program == "VKNcluster") eb::cluster_buffers_init();
  if (program == "VKNeventsearch") eb::eventsearch_buffers_init();
  if (eb::setup_pid(program.c_str()) != 0) std::printf("%s: pid file not recorded\n", program.c_str());

  volatile int& word = word_of(program.c_str());
  eb::state_write(word, UNINITIALISED);
  std::printf("%s: attached\n", program.c_str());

  for (;;) {
    int request = eb::state_read(word);
    if (request == EXITING) break;
    // Requests ignored or held are left as they are, with nothing done.
    const bool answering = ignore.count(request) == 0 && !held(request);
    int answer = -1;
    switch (request) {
      case INITIALISEREADY:
        if (spectra && !init_fail && answering) stub.declare();
        answer = init_fail ? UNINITIALISED : INITIALISED;
        break;
      case POST_INITIALISEREADY:
        answer = init_fail ? UNINITIALISED : INITIALISED;
        if (spectra && answer == INITIALISED && answering && !stub.connect()) {
          std::printf("%s: statistics spectra not mapped\n", program.c_str());
          answer = UNINITIALISED;
        }
        break;
      case GOINGREADY:
        if (spectra && answering) stub.add_counts();
        answer = GOING;
        break;
      case FLUSHING: answer = FLUSHED; break;
      case STOPPING: answer = STOPPED; break;
      default: break;
    }
    if (answer >= 0 && answering) {
      if (program == "VKNprefilter") {
        eb::prefilter1State = answer;
        eb::prefilter2State = answer;
      }
      eb::state_write(word, answer);
      std::printf("%s: %s -> %s\n", program.c_str(), eb::state_name(request), eb::state_name(answer));
    }
    eb::wait_msecs(10);
  }
  std::printf("%s: exiting\n", program.c_str());
  if (eb::this_pid == static_cast<int>(getpid())) eb::remove_pidfile(program.c_str());
  return 0;
}
