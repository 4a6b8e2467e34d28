#include "merge_histogram.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "braskel.h"
#include "taskfw.h"
#include "trelm.h"
#include "trelm_store.h"

namespace plosk::merge {

namespace {

constexpr const char* kName = "MERGE";

// A variable of the master (shared memory, written by other processes).
int read_shared(const int* p) { return p ? __atomic_load_n(p, __ATOMIC_RELAXED) : 0; }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A whole number as sscanf's %d or %i reads it from p (after blanks): the
// end of the number, or null when none reads or it does not fit an int.
const char* read_int(const char* p, int base, int* out) {
  while (blank(*p)) ++p;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, base);
  if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return nullptr;
  *out = static_cast<int>(v);
  return end;
}

const char* read_word(const char* p, std::string* out) {
  while (blank(*p)) ++p;
  const char* s = p;
  while (*p && !blank(*p)) ++p;
  if (p == s) return nullptr;
  out->assign(s, static_cast<size_t>(p - s));
  return p;
}

bool only_blanks(const char* p) {
  while (blank(*p)) ++p;
  return *p == '\0';
}

}  // namespace

SpectrumStore braskel_store() { return {&sasBraskel, &sasGetSpecLen, &sasReleaseSpecMem}; }

int parse_spectrum_entry(const char* text, std::string* name, int* channel) {
  if (!text || only_blanks(text)) return -1;
  const char* p = read_word(text, name);
  if (!p) return 0;
  return read_int(p, 10, channel) ? 2 : 1;
}

int parse_spectra_request(const char* text, int* count, std::string* variable) {
  if (!text || only_blanks(text)) return -1;
  const char* p = read_int(text, 0, count);
  if (!p) return 0;
  return read_word(p, variable) ? 2 : 1;
}

MergeHistogrammer::MergeHistogrammer(SpectrumStore store)
    : store_(store), HistBuffer(new Item[2 * kHistHalfItems]) {
  HistData[0] = {HistBuffer, 0};
  HistData[1] = {HistBuffer + kHistHalfItems, 0};
}

MergeHistogrammer::~MergeHistogrammer() {
  if (thread_started_) {
    {
      std::lock_guard<std::mutex> l(lock_);
      stop_ = true;
    }
    queued_.notify_one();
    // The thread counts what was queued before it ends.
    pthread_join(thread_, nullptr);
  }
  for (int i = 0; i < kHistEntries; ++i)
    if (hist_table[i].counts) release_entry(i);
  if (attr_ready_) pthread_attr_destroy(&attr_);
  delete[] HistBuffer;
}

bool MergeHistogrammer::tracing() const { return read_shared(shared.trace) == 1; }

void MergeHistogrammer::Merge_HistogramThread_Init() {
  if (attr_ready_) return;
  std::printf("Merge: Histogramming%s using threads\n", read_shared(shared.use_threads) ? "" : " not");
  pthread_attr_init(&attr_);
  pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_JOINABLE);
  attr_ready_ = true;
}

// --- the spectrum table ---------------------------------------------------------

void MergeHistogrammer::release_entry(int i) {
  store_.release(hist_names[i], hist_table[i].counts);
  hist_table[i] = {};
}

int MergeHistogrammer::Local_Get_spectrum(const char* name, int channel) {
  const bool stat = std::strcmp(name, "Stat") == 0;
  const size_t chars = std::strlen(name);
  if (chars == 0 || chars > kHistNameChars) {
    std::printf("%s Spectrum name %s is not 1 to %d characters long: not mapped\n", kName, name, kHistNameChars);
    return -1;
  }
  if (!stat && (channel < 0 || channel >= kHistChannels)) {
    std::printf("%s Spectrum %s: channel %d is not in 0 .. %d: not mapped\n", kName, name, channel, kHistChannels - 1);
    return -1;
  }
  const int n = stat ? kStatEntry : channel;
  // The thread counts into the table: all it was handed is counted first.
  wait_counted();
  HistEntry& e = hist_table[n];
  // An entry mapped before is given back first: nothing else could reach
  // its mapping once the entry forgets it.
  if (e.counts) release_entry(n);
  errno = 0;
  void* p = store_.map(name);
  if (!p) {
    const int err = errno;
    std::printf("%s Failed to find shared spectrum memory for %s\n", kName, name);
    if (int listed = store_.length(name); listed > 0) {
      if (err == 0)
        std::printf("%s Spectrum %s refused: its count object is smaller than the %d bytes the store lists\n", kName,
                    name, listed);
      else
        std::printf("%s Spectrum %s is listed with %d bytes of counts but cannot be mapped: %s\n", kName, name,
                    listed, std::strerror(err));
    }
    return -1;
  }
  const int bytes = store_.length(name);
  if (bytes < 4) {
    store_.release(name, p);
    std::printf("%s Spectrum %s holds no 32-bit count: not mapped\n", kName, name);
    return -1;
  }
  std::memcpy(hist_names[n], name, chars + 1);
  e.length = static_cast<uint32_t>(bytes / 4);
  e.counts = static_cast<uint32_t*>(p);
  std::memset(e.counts, 0, size_t(e.length) * 4);
  if (tracing()) std::printf("%s Spectrum %s (channel=%d) setup and zeroed\n", kName, name, n);
  return 0;
}

void MergeHistogrammer::Merge_Get_spectrum(const char* parameter) {
  std::string name;
  int channel = 0;
  int fields = parse_spectrum_entry(parameter, &name, &channel);
  if (fields < 1) {
    std::printf("%s Map spectrum: no spectrum name in \"%s\"\n", kName, parameter);
    return;
  }
  if (fields < 2 && name != "Stat") {
    std::printf("%s Spectrum %s: no channel given: not mapped\n", kName, name.c_str());
    return;
  }
  Local_Get_spectrum(name.c_str(), channel);
}

void MergeHistogrammer::Merge_Get_spectra(const char* parameter) {
  int count = 0;
  std::string variable;
  const int fields = parse_spectra_request(parameter, &count, &variable);
  if (fields >= 2) spectra_variable_ = variable;
  if (tracing())
    std::printf("Merge_Get_spectra: %d parameters, %d, %s\n", fields, fields >= 1 ? count : 0,
                spectra_variable_.c_str());
  if (fields < 1) {
    std::printf("Merge_Get_spectra: no number of spectra in \"%s\": none mapped\n", parameter);
    return;
  }
  if (count <= 0) return;
  namespace tr = plosk::trelm;
  // The list is read as it stands: it is neither created nor grown here.
  auto view = tr::attach(spectra_variable_, NetVarType::String, uint64_t(count), false, false);
  if (!view) {
    view = tr::attach(spectra_variable_, NetVarType::String, 1, false, false);
    if (!view) {
      std::printf("Merge_Get_spectra: %s is no text-array variable (%s): none mapped\n", spectra_variable_.c_str(),
                  tr::error_text(errno).c_str());
      return;
    }
    std::printf("Merge_Get_spectra: %s holds %u elements, not %d: %u read\n", spectra_variable_.c_str(), view->count,
                count, view->count);
    count = static_cast<int>(view->count);
  }
  for (int i = 0; i < count; ++i) {
    const char* element = reinterpret_cast<const char*>(view->data) + size_t(i) * view->elem_size;
    // Another process writes the list: its text is taken as far as it goes.
    std::string text(element, strnlen(element, view->elem_size));
    std::string name;
    int channel = 0;
    int got = parse_spectrum_entry(text.c_str(), &name, &channel);
    if (got < 1) continue;
    if (got < 2 && name != "Stat") {
      std::printf("%s Spectrum %s (%s element %d): no channel given: not mapped\n", kName, name.c_str(),
                  spectra_variable_.c_str(), i);
      continue;
    }
    Local_Get_spectrum(name.c_str(), channel);
  }
}

void MergeHistogrammer::Merge_UnGet_spectrum(const char* name) {
  // A mapped entry of that name is released; an entry that keeps the name
  // of a mapping released or forgotten before is only reported.
  bool known = false;
  for (int i = 0; i < kHistEntries; ++i) {
    if (hist_names[i][0] == '\0' || std::strncmp(hist_names[i], name, sizeof hist_names[i]) != 0) continue;
    known = true;
    if (!hist_table[i].counts) continue;
    wait_counted();
    release_entry(i);
    if (tracing()) std::printf("Spectrum %s now released\n", name);
    return;
  }
  if (known && tracing()) std::printf("Spectrum %s not released because not allocated\n", name);
}

void MergeHistogrammer::Merge_UnGet_spectra() {
  wait_counted();
  for (int i = 0; i < kHistEntries; ++i)
    if (hist_table[i].counts) release_entry(i);
  if (tracing()) std::printf("All spectra now released\n");
}

void MergeHistogrammer::Merge_Forget_spectra() {
  wait_counted();
  for (HistEntry& e : hist_table) e = {};
}

// --- collecting and counting ------------------------------------------------------

void MergeHistogrammer::Mergehistogram_data(const uint32_t* words, int nwords) {
  if (!read_shared(shared.hist_enable) || nwords < 2) return;
  const bool exchanged = read_shared(shared.word_order) != 0;
  int n = nwords / 2;
  while (n > 0) {
    Item* dst = HistData[CurrentHistData].items + HistLen;
    const int take = std::min(n, kHistHalfItems - HistLen);
    if (exchanged) {
      for (int i = 0; i < take; ++i) dst[i] = {words[2 * i + 1], words[2 * i]};
    } else {
      std::memcpy(dst, words, size_t(take) * sizeof(Item));
    }
    words += 2 * take;
    n -= take;
    HistLen += take;
    if (HistLen < kHistBatchItems) continue;
    // While the thread counts the other half, this one fills on to its end.
    if (HistLen < kHistHalfItems && read_shared(shared.use_threads) &&
        half_state_[CurrentHistData ^ 1].load(std::memory_order_acquire) != kFree)
      continue;
    HistData[CurrentHistData].count = HistLen;
    Mergehistogram_thedata(CurrentHistData);
    CurrentHistData ^= 1;
    HistLen = 0;
  }
}

void MergeHistogrammer::Mergehistogram_flush() {
  if (HistLen > 0) {
    HistData[CurrentHistData].count = HistLen;
    Mergehistogram_thedata(CurrentHistData);
    CurrentHistData ^= 1;
    HistLen = 0;
  }
  wait_counted();
}

void MergeHistogrammer::wait_counted() {
  if (!thread_started_) return;
  auto counted = [&] {
    return half_state_[0].load(std::memory_order_acquire) == kFree &&
           half_state_[1].load(std::memory_order_acquire) == kFree;
  };
  if (counted()) return;
  std::unique_lock<std::mutex> l(lock_);
  freed_.wait(l, counted);
}

void* MergeHistogrammer::thread_entry(void* self) {
  static_cast<MergeHistogrammer*>(self)->thread_loop();
  return nullptr;
}

void MergeHistogrammer::thread_loop() {
  std::unique_lock<std::mutex> l(lock_);
  for (;;) {
    queued_.wait(l, [&] { return stop_ || queue_length_ > 0; });
    if (queue_length_ == 0) return;  // stopped, nothing left to count
    const int half = queue_[0];
    queue_[0] = queue_[1];
    --queue_length_;
    half_state_[half].store(kCounting, std::memory_order_relaxed);
    l.unlock();
    Merge_HistogramThread(half);
    l.lock();
    half_state_[half].store(kFree, std::memory_order_release);
    // The merge, when it waits, wakes without finding the lock held.
    l.unlock();
    freed_.notify_one();
    l.lock();
  }
}

void MergeHistogrammer::start_thread() {
  if (!attr_ready_) Merge_HistogramThread_Init();
  const int r = taskfw::create_task_thread(&thread_, &attr_, &thread_entry, this);
  if (r != 0) {
    errno = r;
    std::perror("Error in pthread_create:");
    std::printf("Failed to start histogramming thread: This must be fixed\n");
    std::fflush(stdout);
    std::fflush(stderr);
    // The link-alive thread still runs: end without the destructors it uses.
    _exit(16);
  }
  thread_started_ = true;
}

void MergeHistogrammer::Mergehistogram_thedata(int half) {
  if (!read_shared(shared.use_threads)) {
    wait_counted();
    Merge_HistogramThread(half);
    return;
  }
  if (!thread_started_) start_thread();
  {
    // The half counted before this one in turn must be free before the
    // merge fills it next; this one waits in the queue meanwhile.
    std::unique_lock<std::mutex> l(lock_);
    half_state_[half].store(kQueued, std::memory_order_release);
    queue_[queue_length_++] = half;
    l.unlock();
    queued_.notify_one();
    if (half_state_[half ^ 1].load(std::memory_order_acquire) == kFree) return;
    l.lock();
    freed_.wait(l, [&] { return half_state_[half ^ 1].load(std::memory_order_acquire) == kFree; });
  }
}

namespace {

struct HalfCounts {
  int counted = 0;  // ADC items counted in their channel's spectrum
  int adcs = 0;     // ADC items
};

// Counts n items into the table's spectra; the statistics spectrum is
// stat (null: not mapped) of stat_len counts.  With kWholeStat the caller
// has seen that it holds every index an item can give (4096 counts or
// more), so no index is checked against its length.  The running ADC time
// is carried in *adc_time.
//
// The spectra are large and their counts are reached at random, so the
// counting of a run of items is in two steps: the items are walked and the
// address of each spectrum count to add to is noted, then the counts are
// added in one loop without branches, whose loads the processor can have
// under way together.
template <bool kWholeStat>
HalfCounts count_items(const Item* items, int n, const HistEntry* table, uint32_t* stat, uint32_t stat_len,
                       int* adc_time) {
  constexpr int kRun = 256;
  uint32_t* at[kRun];
  HalfCounts c;
  int time = *adc_time;
  auto stat_add = [&](uint32_t index) {
    if (kWholeStat)
      ++stat[index];
    else if (index < stat_len)
      ++stat[index];
  };
  for (int first = 0; first < n; first += kRun) {
    const int end = std::min(n, first + kRun);
    int k = 0;
    for (int i = first; i < end; ++i) {
      const uint32_t w = items[i].w0;
      const uint32_t t = items[i].w1;
      if ((w >> 30) == 3) {  // ADC data (0xC) and the other data words
        time = static_cast<int>(t & kLowMask);
        const uint32_t channel = (w >> 16) & 0xFFF;
        stat_add(channel);
        if ((w >> 28) != 0xC) continue;
        ++c.adcs;
        const HistEntry& e = table[channel];
        if (e.counts) {
          const uint32_t value = w & 0xFFFF;
          at[k++] = e.counts + (value < e.length ? value : 0);
        }
      } else if ((w & 0xC0F00000) == 0x80100000) {  // pile-up
        if (time >= 0 && static_cast<uint32_t>(time) != t) stat_add(((w >> 19) & 0x7E0) + (w & 0x1F));
      }
    }
    for (int j = 0; j < k; ++j) ++*at[j];
    c.counted += k;
  }
  *adc_time = time;
  return c;
}

}  // namespace

void MergeHistogrammer::Merge_HistogramThread(int half) {
  if (!read_shared(shared.hist_enable)) return;
  const Item* items = HistData[half].items;
  const int n = HistData[half].count;
  uint32_t* const stat = hist_table[kStatEntry].counts;
  const uint32_t stat_len = stat ? hist_table[kStatEntry].length : 0;  // 0: "Stat" not mapped
  const HalfCounts c = stat_len >= kHistChannels
                           ? count_items<true>(items, n, hist_table, stat, stat_len, &adc_timestamp)
                           : count_items<false>(items, n, hist_table, stat, stat_len, &adc_timestamp);
  if (int* s = shared.stats) {
    s[kStatCounted] += c.counted;
    s[kStatNotCounted] += n - c.counted;
    s[kStatAdcItems] += c.adcs;
  }
}

}  // namespace plosk::merge
