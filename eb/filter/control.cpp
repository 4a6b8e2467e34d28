// The control block and the buffer pools of VKNFilter, its defaults, its
// command line and configuration file, and the end of the process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter.h"
#include "ipc_objects.h"
#include "versiondate.h"

namespace vknfilter {

Serverdata* sd = nullptr;
Process process;
int pool_inputbuffersize = 0;
int pool_outputbuffersize = 0;

namespace {

// The descriptor that holds the lock on "/filtercontrol" while this process
// lives (-1: none, so this process made nothing it may remove).
int control_lock = -1;

// ---- settings ---------------------------------------------------------------

// The configuration file's texts before they reach the block.
struct ConfigText {
  char basedir[256];
  char inputhandler[64];
  char outputhandler[64];
} config_text;

constexpr eb::Setting integer(const char* name, const char* field, int* (*word)(), int lo, int hi, unsigned use,
                              const int* in_force = nullptr) {
  return {name, field, word, nullptr, 0, lo, hi, use, in_force, nullptr};
}
constexpr eb::Setting option(const char* name, const char* field, int* (*word)(), int lo = INT_MIN,
                             int hi = INT_MAX) {
  return integer(name, field, word, lo, hi, eb::OPTION);
}
constexpr eb::Setting option_bit(const char* name, const char* field, int* (*word)(), int bit) {
  return {name, field, word, nullptr, bit, 0, 1, eb::OPTION, nullptr, nullptr};
}
constexpr eb::Setting file_text(const char* name, std::span<char> (*text)(), const char* initial) {
  return {name, nullptr, nullptr, text, 0, 0, 0, eb::IN_FILE, nullptr, initial};
}

#define FILTER_WORD(member) #member, [] { return &sd->member; }
#define FILTER_TEXT(member) [] { return std::span<char>(config_text.member); }

// The largest pools the address tables hold; every count and size must be at
// least 1, and an output buffer holds its 32-byte head and data.
constexpr int kMaxBufferSize = 65536;
constexpr int kOutputHead = 32;

const eb::Setting settings[] = {
    // The configuration file.
    file_text("basedir", FILTER_TEXT(basedir), ""),
    file_text("inputhandler", FILTER_TEXT(inputhandler), "net"),
    file_text("outputhandler", FILTER_TEXT(outputhandler), "net"),
    integer("inputbuffers", FILTER_WORD(maxinputbuffers), 1, FILTER_MAX_INPUT_BUFFERS, eb::IN_FILE),
    // The service's options, in the order of its option numbers.  The sizes
    // may not pass the buffers the pools were made with.
    option("output", FILTER_WORD(transmit_state_output)),
    integer("inputbuffersize", FILTER_WORD(inputbuffersize), 1, kMaxBufferSize, eb::IN_FILE | eb::OPTION,
            &pool_inputbuffersize),
    integer("outputblocksize", FILTER_WORD(outputbuffersize), kOutputHead + 1, kMaxBufferSize, eb::OPTION,
            &pool_outputbuffersize),
    // A file of less than 1 GiB would hold no block.
    option("outputfilesize", FILTER_WORD(outputfilesize), 1),
    option("inputrejectmode", FILTER_WORD(input_reject_mode)),
    option("zerospectraongo", FILTER_WORD(zero_on_go)),
    option("stoponflag", FILTER_WORD(stop_on_flag)),
    option_bit("prefilter", FILTER_WORD(prefilter_enable), EB_PREFILTER_FAST_SLOW),
    option("prefilterdelay", FILTER_WORD(fast_slow_delay)),
    option("prefilterwidth", FILTER_WORD(fast_slow_width)),
    option_bit("prefilter1", FILTER_WORD(prefilter_enable), EB_PREFILTER_BGO),
    option("prefilter1mode", FILTER_WORD(bgo_filter_mode)),
    option("prefilter1width", FILTER_WORD(bgo_filter_width)),
    option("prefilter1pileupmode", FILTER_WORD(bgo_filter_pileup_mode)),
    option("prefilter1foldmode", FILTER_WORD(bgo_filter_fold1mode)),
    option("prefilter1foldwidth", FILTER_WORD(bgo_filter_fold1width)),
    option("prefilter2foldmode", FILTER_WORD(bgo_filter_fold2mode)),
    option("prefilter2foldwidth", FILTER_WORD(bgo_filter_fold2width)),
    // The rest of the configuration file.
    integer("outputbuffers", FILTER_WORD(maxoutputbuffers), 1, FILTER_MAX_OUTPUT_PER_QUEUE, eb::IN_FILE),
    integer("outputbuffersize", FILTER_WORD(outputbuffersize), kOutputHead + 1, kMaxBufferSize, eb::IN_FILE),
};

#undef FILTER_WORD
#undef FILTER_TEXT

const char* const handler_names[] = {"null", "net", "disc", "tape"};

// The handler number of a name; a name that is none of them is "net".
int handler_index(const char* name) {
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(handler_names[i], name) == 0) return i;
  return 1;
}

// ---- shared objects -----------------------------------------------------------

const char* const object_names[] = {FILTER_CONTROL_NAME, FILTER_PROCESS_BUFFERS_NAME, FILTER_INPUT_BUFFERS_NAME,
                                    FILTER_OUTPUT_BUFFERS_NAME};

// A pool of `count` buffers of `size` bytes; its base, or null.
char* make_pool(const char* name, int count, int size) {
  const size_t length = static_cast<size_t>(count) * static_cast<size_t>(size);
  return static_cast<char*>(eb::create_shared_memory(name, nullptr, length));
}

}  // namespace

std::span<const eb::Setting> filter_settings() { return settings; }

int control_space_init() {
  if (sd != nullptr) return 1;  // already attached by this process
  // The lock says that a VKNFilter uses the block; it goes with the process,
  // however that ends, so a stale object never keeps a new one from starting.
  const int fd = shm_open(FILTER_CONTROL_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, eb::EB_SHM_MODE);
  if (fd < 0) {
    std::printf("Unable to create memory %s (%s)\n", FILTER_CONTROL_NAME, std::strerror(errno));
    return 0;
  }
  // An object of another user is neither locked nor used (its owner could
  // hold the lock, or hand this process addresses).
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    std::printf("Unable to create memory %s (%s)\n", FILTER_CONTROL_NAME, std::strerror(errno));
    close(fd);
    return 0;
  }
  if (st.st_uid != geteuid()) {
    std::printf("VKNFilter: /dev/shm%s belongs to %s: another user's filter runs or left it\n", FILTER_CONTROL_NAME,
                plosk::ipc::user_named(st.st_uid).c_str());
    close(fd);
    return 0;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK)
      std::printf("VKNFilter: %s is in use by another VKNFilter\n", FILTER_CONTROL_NAME);
    else
      std::printf("VKNFilter: cannot lock %s (%s)\n", FILTER_CONTROL_NAME, std::strerror(err));
    return 0;
  }
  control_lock = fd;
  sd = static_cast<Serverdata*>(eb::create_shared_memory(FILTER_CONTROL_NAME, nullptr, sizeof(Serverdata)));
  if (sd == nullptr) return 0;
  if (debug_on()) std::printf("serverdata mmap %p\n", static_cast<void*>(sd));
  return 1;
}

void variables_init() {
  sd->status = 0;
  sd->experiment[0] = '\0';
  const char* base = std::getenv("VKNBASE");
  if (base != nullptr) std::printf("VKNBASE %s\n", base);
  std::snprintf(sd->basedir, sizeof sd->basedir, "%s", base != nullptr ? base : "/Velmo/VKN/EventBuilder");
  std::snprintf(sd->configdir, sizeof sd->configdir, "%.248s/config", sd->basedir);
  sd->setupdir[0] = '\0';
  sd->specdir[0] = '\0';
  sd->debug = 0;
  sd->transmit_state_output = 1;
  sd->filterbuffersize = 65536;
  sd->inputbuffersize = 65536;
  sd->outputbuffersize = 65536;
  sd->outputfilesize = 2;
  sd->inputhost[0] = '\0';
  sd->inputport = 0;
  for (Stat& s : sd->statistics) s = 0;
  sd->version = static_cast<int>(static_cast<uint32_t>(versiondate));
  // A state left in the block by an earlier process means nothing now.
  sd->new_state = NOACTION;
  sd->systemState = UNINITIALISED;
}

void decode_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == '\0') {
      std::printf("Invalid argument format found\n");
      return;
    }
    const char* attached = a + 2;
    switch (a[1]) {
      case 'p': {
        const char* v = attached[0] != '\0' ? attached : (i + 1 < argc ? argv[++i] : "");
        char* end = nullptr;
        errno = 0;
        const long port = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && errno == 0 && port > 0 && port < 65536)
          process.soap_port = static_cast<int>(port);
        else
          std::printf("Invalid SOAP port %s, using %d\n", v, process.soap_port);
        break;
      }
      case 't': {
        int level = static_cast<unsigned char>(attached[0]) & 0x0f;
        if (level > 9) level = 1;
        store(sd->debug, level);
        std::printf("Set debug level to %d ...\n", level);
        break;
      }
      case 'd':
        if (attached[0] == '\0' && i + 1 < argc) ++i;
        break;
      default:
        std::printf("Unknown argument -%c specified\n", a[1]);
        return;
    }
  }
}

void init_config_variables() {
  for (const eb::Setting& s : settings) {
    if ((s.use & eb::IN_FILE) == 0) continue;
    if (s.word != nullptr) {
      *s.word() = 0;
    } else {
      const std::span<char> field = s.text();
      std::snprintf(field.data(), field.size(), "%s", s.initial);
    }
  }
  sd->InChannel.handler = 1;
  sd->OutChannel[0].handler = 1;
  sd->OutChannel[0].stream = 1;
}

int read_configfile(const char* path) { return eb::read_configfile(path, settings, debug_on()); }

bool set_config_variables() {
  if (config_text.basedir[0] != '\0') std::snprintf(sd->basedir, sizeof sd->basedir, "%s", config_text.basedir);
  std::snprintf(sd->inputhandler, sizeof sd->inputhandler, "%.7s", config_text.inputhandler);
  std::snprintf(sd->outputhandler, sizeof sd->outputhandler, "%.7s", config_text.outputhandler);
  sd->InChannel.handler = handler_index(config_text.inputhandler);
  sd->OutChannel[0].handler = handler_index(config_text.outputhandler);
  // Larger values are cut to what the tables hold.  A value the file does
  // not give is 0, and a pool of no buffers, or of buffers too small for
  // their head, cannot be used.
  bool usable = true;
  for (const eb::Setting& s : settings) {
    if ((s.use & eb::IN_FILE) == 0 || s.word == nullptr) continue;
    int& v = *s.word();
    if (v > s.hi) v = s.hi;
    if (v < s.lo) {
      std::printf("VKNFilter: configuration value %s is %d; it must be at least %d\n", s.name, v, s.lo);
      usable = false;
    }
  }
  return usable;
}

int buffer_space_init() {
  const int n = sd->maxinputbuffers;
  char* process_pool = make_pool(FILTER_PROCESS_BUFFERS_NAME, n, sd->filterbuffersize);
  char* input_pool = make_pool(FILTER_INPUT_BUFFERS_NAME, n, sd->inputbuffersize);
  char* output_pool = make_pool(FILTER_OUTPUT_BUFFERS_NAME, 2 * sd->maxoutputbuffers, sd->outputbuffersize);
  if (process_pool == nullptr || input_pool == nullptr || output_pool == nullptr) return -1;
  std::fill(std::begin(sd->filter1buffers), std::begin(sd->filter1buffers) + FILTER_MAX_INPUT_BUFFERS, nullptr);
  std::fill(std::begin(sd->filter2buffers), std::begin(sd->filter2buffers) + FILTER_MAX_INPUT_BUFFERS, nullptr);
  std::fill(std::begin(sd->filter2TSbuffers), std::begin(sd->filter2TSbuffers) + FILTER_MAX_INPUT_BUFFERS, nullptr);
  std::fill(std::begin(sd->filter2TSentries), std::end(sd->filter2TSentries), 0);
  std::fill(std::begin(sd->filter2scanmode), std::end(sd->filter2scanmode), 0);
  std::fill(std::begin(sd->inputbuffers), std::end(sd->inputbuffers), nullptr);
  std::fill(std::begin(sd->outputbuffers), std::end(sd->outputbuffers), nullptr);
  for (int i = 0; i < n; ++i) {
    sd->filter2TSbuffers[i] = process_pool + static_cast<size_t>(i) * static_cast<size_t>(sd->filterbuffersize);
    sd->inputbuffers[i] = input_pool + static_cast<size_t>(i) * static_cast<size_t>(sd->inputbuffersize);
  }
  for (int i = 0; i < 2 * sd->maxoutputbuffers; ++i)
    sd->outputbuffers[i] = output_pool + static_cast<size_t>(i) * static_cast<size_t>(sd->outputbuffersize);
  pool_inputbuffersize = sd->inputbuffersize;
  pool_outputbuffersize = sd->outputbuffersize;
  return 0;
}

void spectra_init() {
  static const eb::SpectrumWords words = {sd->spectable,
                                          &sd->nspectra,
                                          &sd->sysShmid,
                                          &sd->spectrum_space,
                                          std::span<const char>(sd->specdir),
                                          std::span<const char>("filter", 7),
                                          std::span<const char>(sd->experiment),
                                          std::span<const char>(sd->configdir)};
  eb::set_spectrum_words(&words);
}

void remove_shared_objects() {
  if (control_lock < 0) return;
  for (const char* name : object_names) shm_unlink(name);
  close(control_lock);
  control_lock = -1;
}

void request_end() {
  // Read by the main thread from its signal descriptor like an operator's
  // SIGTERM: the tidy-up (once), then the end after the requests in hand.
  kill(getpid(), SIGTERM);
}

void end_process(int status) {
  // The input and output threads print their last lines within a poll.
  for (int i = 0; i < 100 && !(process.input_ended.load() && process.output_ended.load()); ++i) eb::wait_msecs(10);
  remove_shared_objects();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace vknfilter
