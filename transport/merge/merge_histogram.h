// The merge's on-line spectra: for every ADC item a count in the spectrum of
// the item's ADC channel, and a statistics spectrum "Stat" of item types by
// channel.  The spectra are count objects of the memory spectrum store,
// mapped by name through libbraskel.
//
// Items are copied once into one half of a double buffer; a half of at least
// 2048 items is counted, by the histogram thread when threads are on, while
// the merge fills the other half.  The one histogram thread is started with
// the first half it is given and lives as long as the histogrammer; it
// counts the halves in the order they are handed on.  With threads on, a
// half of 2048 items or more goes to the thread as soon as the other half
// is counted; until then the merge goes on filling it, and waits only when
// it is full.  Every change of the spectrum table (map, release, forget)
// first waits until all that was handed on is counted, so the thread never
// counts into a mapping that is being released or replaced.  The thread
// writes the spectra, counters 23, 38 and 39 and the running ADC time;
// nothing else of the merge.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "merge_engine.h"
#include "merge_hist.h"

namespace plosk::merge {

constexpr int kHistChannels = 4096;       // ADC channels 0 .. 4095
constexpr int kStatEntry = kHistChannels;  // the "Stat" spectrum's entry
constexpr int kHistEntries = kHistChannels + 1;
constexpr int kHistHalfItems = 8192;  // one half of the histogram buffer (64 KiB)
constexpr int kHistBatchItems = 2048;  // a half is counted once it holds this many
constexpr int kHistNameChars = 31;

// Counters of "MRGE_Stats" the histogrammer keeps.
constexpr int kStatCounted = 23;     // ADC items counted in their channel's spectrum
constexpr int kStatNotCounted = 38;  // items counted in no channel's spectrum
constexpr int kStatAdcItems = 39;    // ADC items seen

// An entry of the spectrum table; the names are kept apart (hist_names),
// so that the entries the counting reads lie close together.
struct HistEntry {
  uint32_t* counts = nullptr;  // mapped counts; null: not mapped
  uint32_t length = 0;         // number of 32-bit counts
};

// Where the spectra come from: libbraskel's calls by default.
struct SpectrumStore {
  void* (*map)(const char* name);
  int (*length)(const char* name);  // bytes of counts
  int (*release)(const char* name, void* address);
};
SpectrumStore braskel_store();

// The merge's variables the histogrammer reads and writes; null ones read
// as 0 (the counters are then not kept).
struct HistShared {
  const int* hist_enable = nullptr;  // "DACQ_HistEnable"
  const int* trace = nullptr;        // "DACQ_Trace"
  int* stats = nullptr;              // "MRGE_Stats": 64 counters
  const int* use_threads = nullptr;  // the merge's copy of "Merge_HistogramUseThreads"
  const int* word_order = nullptr;   // the merge's copy of "DACQ_PloskWordOrder"
};

// Decoders of the texts of the spectrum actions ("%s %d" and "%i %s"): the
// number of fields read.  A name is a run of non-blank characters (any
// length; the caller checks it); a channel or count must be a whole number
// that fits an int.
int parse_spectrum_entry(const char* text, std::string* name, int* channel);
int parse_spectra_request(const char* text, int* count, std::string* variable);

class MergeHistogrammer : public Histogrammer {
 public:
  explicit MergeHistogrammer(SpectrumStore store = braskel_store());
  ~MergeHistogrammer() override;
  MergeHistogrammer(const MergeHistogrammer&) = delete;
  MergeHistogrammer& operator=(const MergeHistogrammer&) = delete;

  HistShared shared;

  void Merge_HistogramThread_Init() override;
  void Mergehistogram_data(const uint32_t* words, int nwords) override;
  void Mergehistogram_flush() override;
  void Merge_Get_spectra(const char* parameter) override;
  void Merge_Get_spectrum(const char* parameter) override;
  void Merge_UnGet_spectrum(const char* name) override;
  void Merge_UnGet_spectra() override;
  void Merge_Forget_spectra() override;

  // Maps one spectrum into the table: 0, or -1 (reported) when it cannot.
  int Local_Get_spectrum(const char* name, int channel);
  // Counts one full half (hands it to the histogram thread when threads
  // are on).
  void Mergehistogram_thedata(int half);
  // Counts one half's items into the spectra.
  void Merge_HistogramThread(int half);

  // Waits until every half handed to the histogram thread is counted.
  void wait_counted();
  const HistEntry& entry(int i) const { return hist_table[i]; }
  const char* name(int i) const { return hist_names[i]; }
  int items_waiting() const { return HistLen; }
  int adc_time() const { return adc_timestamp; }

 private:
  static void* thread_entry(void* self);
  void thread_loop();
  void start_thread();
  bool tracing() const;
  void release_entry(int i);

  SpectrumStore store_;
  HistEntry hist_table[kHistEntries];
  char hist_names[kHistEntries][kHistNameChars + 1] = {};
  Item* HistBuffer = nullptr;  // two halves of kHistHalfItems items
  struct {
    Item* items;
    int count;
  } HistData[2] = {};
  int CurrentHistData = 0;
  int HistLen = 0;
  int adc_timestamp = -1;

  pthread_attr_t attr_{};
  bool attr_ready_ = false;
  pthread_t thread_{};
  bool thread_started_ = false;
  // Each half is free (the merge may fill it), queued or being counted.
  // The merge queues (at most the two halves, oldest first); the thread
  // takes them in that order and frees them.  Changed under lock_; the
  // merge peeks at the states without it.
  enum HalfState : int { kFree, kQueued, kCounting };
  std::atomic<int> half_state_[2] = {kFree, kFree};
  int queue_[2] = {};
  int queue_length_ = 0;
  std::mutex lock_;
  std::condition_variable queued_;  // the thread waits for a half
  std::condition_variable freed_;   // the merge waits for a half counted
  bool stop_ = false;               // under lock_
  std::string spectra_variable_ = "DACQ_SpectraNames";
};

}  // namespace plosk::merge
