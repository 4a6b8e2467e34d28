// The event builder's settings table, the configuration-file reader and the
// master's application of its configuration.
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "ebcommon.h"

namespace eb {

int pool_rawdatabuffersize = 0;
int pool_outputbuffersize = 0;
ConfigFile config_file;

namespace {

// Largest buffer of a pool: one data block, and a cluster record.
constexpr int kMaxBufferSize = 65536;
constexpr int kMaxClusterBufferSize = 8192;
// An output block starts with a head of 32 bytes: a buffer or block must
// hold more.
constexpr int kOutputHead = 32;

constexpr Setting integer(const char* name, const char* field, int* (*word)(), int lo, int hi, unsigned use,
                          const int* in_force = nullptr) {
  return {name, field, word, nullptr, 0, lo, hi, use, in_force, nullptr};
}
constexpr Setting option(const char* name, const char* field, int* (*word)()) {
  return integer(name, field, word, INT_MIN, INT_MAX, OPTION);
}
constexpr Setting option_bit(const char* name, const char* field, int* (*word)(), int bit) {
  return {name, field, word, nullptr, bit, 0, 1, OPTION, nullptr, nullptr};
}
constexpr Setting file_text(const char* name, std::span<char> (*text)(), const char* initial) {
  return {name, nullptr, nullptr, text, 0, 0, 0, IN_FILE, nullptr, initial};
}

// A word of the control block: its name and where this process finds it.
#define EB_WORD(member) #member, [] { return &ebsh->member; }
#define EB_FILE_TEXT(member) [] { return std::span<char>(config_file.member); }

const Setting settings[] = {
    // The configuration file's texts and the first pool count.
    file_text("basedir", EB_FILE_TEXT(basedir), ""),
    file_text("bindir", EB_FILE_TEXT(bindir), ""),
    file_text("libdir", EB_FILE_TEXT(libdir), ""),
    file_text("inputhandler", EB_FILE_TEXT(inputhandler), "net"),
    file_text("outputhandler", EB_FILE_TEXT(outputhandler), "net"),
    // The rings hold one buffer less than the address table.
    integer("inputbuffers", EB_WORD(maxrawdatabuffers), 0, EB_MAX_RAWDATA_BUFFERS - 1, IN_FILE | POOL | SIZES_POOL),
    // The service's options.  The producers' sizes may not pass the buffers
    // the pools were made with: a larger one would write into the next buffer.
    option("clusterinput", EB_WORD(transmit_state_cluster)),
    option("eventsearch", EB_WORD(transmit_state_event)),
    option("output", EB_WORD(transmit_state_output)),
    integer("inputbuffersize", EB_WORD(maxrawdatabuffersize), 0, kMaxBufferSize,
            IN_FILE | OPTION | POOL | SIZES_POOL, &pool_rawdatabuffersize),
    integer("outputblocksize", EB_WORD(outputblocksize), kOutputHead + 1, kMaxBufferSize, OPTION,
            &pool_outputbuffersize),
    option("outputfilesize", EB_WORD(outputfilesize)),
    option("inputrejectmode", EB_WORD(input_reject_mode)),
    option("zerospectraongo", EB_WORD(zero_on_go)),
    option("stoponflag", EB_WORD(stop_on_flag)),
    option_bit("prefilter", EB_WORD(prefilter_enable), EB_PREFILTER_FAST_SLOW),
    option("prefilterdelay", EB_WORD(fast_slow_delay)),
    option("prefilterwidth", EB_WORD(fast_slow_width)),
    option_bit("prefilter1", EB_WORD(prefilter_enable), EB_PREFILTER_BGO),
    option("prefilter1mode", EB_WORD(bgo_filter_mode)),
    option("prefilter1width", EB_WORD(bgo_filter_width)),
    option("prefilter1pileupmode", EB_WORD(bgo_filter_pileup_mode)),
    option("prefilter1foldmode", EB_WORD(bgo_filter_fold1mode)),
    option("prefilter1foldwidth", EB_WORD(bgo_filter_fold1width)),
    option("prefilter2foldmode", EB_WORD(bgo_filter_fold2mode)),
    option("prefilter2foldwidth", EB_WORD(bgo_filter_fold2width)),
    option("triggerlabel", EB_WORD(trigger_label)),
    option("triggeroffset", EB_WORD(trigger_offset)),
    option("scopemode", EB_WORD(scope_mode)),
    // The rest of the pool geometry.  Both prefilter threads' buffers share
    // the 256 entries of the address table, the four output streams theirs.
    integer("prefilterbuffers", EB_WORD(maxprefilterbuffers), 0, EB_MAX_PREFILTER_BUFFERS / 2,
            IN_FILE | POOL | SIZES_POOL),
    integer("prefilterbuffersize", EB_WORD(maxprefilterbuffersize), 0, kMaxBufferSize, IN_FILE | POOL | SIZES_POOL),
    integer("maxclusters", EB_WORD(maxclusters), 0, EB_MAX_CLUSTERS, IN_FILE | POOL),
    integer("clusterbuffers", EB_WORD(maxclusterbuffers), 0, EB_MAX_CLUSTER_BUFFERS - 1, IN_FILE | POOL | SIZES_POOL),
    integer("clusterbuffersize", EB_WORD(maxclusterbuffersize), 0, kMaxClusterBufferSize,
            IN_FILE | POOL | SIZES_POOL),
    integer("outputbuffers", EB_WORD(maxoutputbuffers), 0, EB_MAX_OUTPUT_BUFFERS / MAX_OUTPUT_QUEUES,
            IN_FILE | POOL | SIZES_POOL),
    integer("outputbuffersize", EB_WORD(maxoutputbuffersize), kOutputHead + 1, kMaxBufferSize,
            IN_FILE | POOL | SIZES_POOL),
};

#undef EB_WORD
#undef EB_FILE_TEXT

bool has(const Setting& s, unsigned use) { return (s.use & use) == use; }

// The service's options are read and written by the run-control thread and
// the stages while the service writes them.
int load(const int* word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }
void store(int* word, int value) { __atomic_store_n(word, value, __ATOMIC_RELAXED); }

}  // namespace

std::span<const Setting> eb_settings() { return settings; }

const Setting* find_setting(std::span<const Setting> table, const char* name, unsigned use, int* number) {
  int n = 0;
  for (const Setting& s : table) {
    if (!has(s, use)) continue;
    if (name != nullptr && std::strcmp(s.name, name) == 0) {
      if (number != nullptr) *number = n;
      return &s;
    }
    ++n;
  }
  if (number != nullptr) *number = -1;
  return nullptr;
}

int option_value(const Setting& s) {
  if (s.bit != 0) return (load(s.word()) & s.bit) != 0 ? 1 : 0;
  return load(s.word());
}

bool set_option(const Setting& s, int value) {
  if (s.bit != 0) {
    if (value != 0)
      __atomic_fetch_or(s.word(), s.bit, __ATOMIC_RELAXED);
    else
      __atomic_fetch_and(s.word(), ~s.bit, __ATOMIC_RELAXED);
    return true;
  }
  const int most = s.in_force != nullptr && *s.in_force > 0 ? std::min(s.hi, *s.in_force) : s.hi;
  if (value < s.lo || value > most) return false;
  store(s.word(), value);
  return true;
}

namespace {
void bound(const Setting& s) {
  int& value = *s.word();
  int v = std::clamp(value, s.lo, s.hi);
  if (v != value) {
    std::printf("EB buffers: %s %d out of range, using %d\n", s.field, value, v);
    value = v;
  }
}
}  // namespace

void bound_pool_setting(int* word) {
  for (const Setting& s : settings)
    if (has(s, POOL) && s.word() == word) return bound(s);
}

void clamp_buffer_counts() {
  for (const Setting& s : settings)
    if (has(s, POOL)) bound(s);
}

// ---- configuration files ---------------------------------------------------

int read_configfile(const char* filename, std::span<const Setting> table, bool trace) {
  std::printf("Read configfile: %s\n", filename);
  FILE* f = std::fopen(filename, "re");
  if (f == nullptr) {
    std::perror("Config File Open");
    return -1;
  }
  char line[128];
  int lineno = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    ++lineno;
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] != '\n' && !std::feof(f)) {
      // Longer than a line may be: the rest of it is dropped.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    if (line[0] == '#' || line[0] == '\n') continue;
    if (trace) std::printf("Read configfile line %d: %s\n", lineno, line);
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const char* p = line;
    while (blank(*p)) ++p;
    char key[32] = "", value[64] = "";
    size_t k = 0;
    while (*p != '\0' && !blank(*p) && *p != '\n' && *p != '\r') {
      if (k + 1 < sizeof key) key[k++] = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
      ++p;
    }
    key[k] = '\0';
    while (blank(*p)) ++p;
    size_t v = 0;
    bool too_long = false;
    while (*p != '\0' && !blank(*p) && *p != '\n' && *p != '\r') {
      if (v + 1 < sizeof value)
        value[v++] = *p;
      else
        too_long = true;
      ++p;
    }
    value[v] = '\0';
    const Setting* s = find_setting(table, key, IN_FILE);
    if (s == nullptr) continue;  // keys not in the table are ignored
    if (v == 0 || too_long) {
      std::printf("Error decoding parameter %s\n", line);
      continue;
    }
    if (s->word != nullptr) {
      int n = 0;
      if (std::sscanf(value, "%d", &n) != 1) {
        std::printf("Error decoding parameter %s\n", line);
        continue;
      }
      *s->word() = n;
      if (trace) std::printf("Parameter %s set to %d\n", key, n);
    } else {
      std::span<char> field = s->text();
      std::snprintf(field.data(), field.size(), "%s", value);
      if (trace) std::printf("Parameter %s set to %s\n", key, value);
    }
  }
  std::fclose(f);
  return 0;
}

namespace {

// Handler names by handler number; a name that matches none gives "net".
const char* const handler_names[] = {"null", "net", "disc", "tape"};

int handler_index(const char* name) {
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(handler_names[i], name) == 0) return i;
  return 1;
}

void copy_directory(char (&field)[256], const char* value) { std::snprintf(field, sizeof field, "%s", value); }

}  // namespace

void init_config_variables() {
  for (const Setting& s : settings) {
    if (!has(s, IN_FILE)) continue;
    if (s.word != nullptr) {
      *s.word() = 0;
    } else {
      std::span<char> field = s.text();
      std::snprintf(field.data(), field.size(), "%s", s.initial);
    }
  }
  ebsh->InChannel.handler = 1;
  ebsh->OutChannel[0].handler = 1;
  ebsh->OutChannel[0].stream = 1;
}

void set_config_variables(const char* base_directory) {
  ebsh->InChannel.handler = handler_index(config_file.inputhandler);
  ebsh->OutChannel[0].handler = handler_index(config_file.outputhandler);
  copy_directory(ebsh->basedir, config_file.basedir[0] != '\0' ? config_file.basedir : base_directory);
  if (config_file.bindir[0] != '\0') copy_directory(ebsh->bindir, config_file.bindir);
  if (config_file.libdir[0] != '\0') copy_directory(ebsh->libdir, config_file.libdir);
}

bool apply_pool_settings() {
  // Absent sizes are 0, and a pool of 0 bytes cannot be made: say which.
  bool usable = true;
  for (const Setting& s : settings)
    if (has(s, SIZES_POOL) && *s.word() < 1) {
      std::printf("Main: configuration value %s is %d; it must be at least 1\n", s.name, *s.word());
      usable = false;
    }
  if (!usable) return false;
  clamp_buffer_counts();
  ebsh->outputblocksize = ebsh->maxoutputbuffersize;
  return true;
}

}  // namespace eb
