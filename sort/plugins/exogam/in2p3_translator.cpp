// The IN2P3 translator (see in2p3_translator.h).
//
// An event: `length` (words of the whole event, at most 256), `evnum`, a
// 32-bit `seq`, `sublength` (its data words are sublength - 4), `evnum2`, a
// 32-bit `status`, then the data words.  A length of 0 ends the record's
// events; so does any length too short for the event header, which could
// only come from a damaged record.  Every read is bounded by the event and
// the record: an event whose data would run past either is counted bad.
#include "in2p3_translator.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sort_input_plugin.h"
#include "input_words.h"
#include "tarquen_writer.h"

namespace in2p3_translator {

char cf_file[256];

namespace {

int format_type_ = 0;
int nfixed_ = 0;

// The input trace level, read as a call starts and with each new block.
int trace_level = 0;
void read_trace() { trace_level = sort_cntl != nullptr ? sort_cntl->input_trace : 0; }
int trace() { return trace_level; }

enum class Outcome { kWritten, kBad, kNoRoom };

// One event's items: label 1..n for the data words (old mode), or for the
// first nfixed words followed by the event's own (label, value) pairs.
Outcome write_event(tarquen::Writer& w, const uint16_t* data, int n) {
  if (!w.begin_event()) return Outcome::kNoRoom;
  const int fixed = format_type_ == 0 ? n : nfixed_ < 0 ? 0 : nfixed_ > n ? n : nfixed_;
  // The fixed words' parameters (label k + 1, at most 2 words each) in room
  // checked once: each pair is written and kept only when its value is not
  // 0, without a branch on the value.  Short of that room, each is checked.
  static_assert(kMaxEventWords <= TARQUEN_MAX_PARAMETER, "a fixed word's label is a parameter address");
  if (uint16_t* at = w.reserve(2 * static_cast<std::size_t>(fixed))) {
    for (int k = 0; k < fixed; ++k) {
      at[0] = static_cast<uint16_t>(k + 1);
      at[1] = data[k];
      at += data[k] != 0 ? 2 : 0;
    }
    w.commit(at);
  } else {
    for (int k = 0; k < fixed; ++k)
      if (data[k] != 0) w.parameter(static_cast<unsigned>(k + 1), data[k]);
  }
  for (int k = fixed; k + 1 < n; k += 2) {
    // A label beyond 14 bits would read as a group header.
    if (data[k] > TARQUEN_MAX_PARAMETER) {
      if (trace() > 1) std::printf("In2p3-format: invalid label %x\n", data[k]);
      w.drop_event();
      return Outcome::kBad;
    }
    w.parameter(data[k], data[k + 1]);
  }
  if (w.out_of_room()) {
    w.drop_event();
    return Outcome::kNoRoom;
  }
  return w.end_event() != 0 ? Outcome::kWritten : Outcome::kBad;
}

}  // namespace

int cf_file_init() {
  read_trace();
  format_type_ = 0;
  nfixed_ = 0;
  if (cf_file[0] == '\0') {
    std::printf("In2p3 init:Config file not specified ... \n ");
    return -1;
  }
  FILE* f = std::fopen(cf_file, "r");
  if (f == nullptr) {
    std::printf("In2p3 init: File open error <%s> ... \n ", cf_file);
    return -1;
  }
  char line[258];
  int r = 0;
  while (r == 0 && std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '#') continue;
    line[std::strcspn(line, "\r\n")] = '\0';
    char word[258], value[258];
    int consumed = 0;
    if (std::sscanf(line, "%257s%n", word, &consumed) != 1) continue;
    const bool mode = std::strcmp(word, "mode") == 0;
    const bool variable = std::strcmp(word, "variable") == 0;
    if (!mode && !variable) continue;
    int n = 0;
    if (mode ? std::sscanf(line + consumed, "%257s", value) != 1 : std::sscanf(line + consumed, "%d", &n) != 1) {
      std::printf("In2p3 init: Invalid config record <%s>\n", line);
      r = -1;
    } else if (mode) {
      format_type_ = std::strcmp(value, "old") == 0 ? 0 : 1;
      std::printf("In2p3 init: Mode= %s\n", value);
    } else {
      nfixed_ = n;
      std::printf("In2p3 init: No. fixed= %d\n", n);
    }
  }
  std::fclose(f);
  return r;
}

int format_type() { return format_type_; }
int nfixed() { return nfixed_; }

void reset() {
  format_type_ = 0;
  nfixed_ = 0;
  cf_file[0] = '\0';
}

}  // namespace in2p3_translator

using namespace in2p3_translator;

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) {
  read_trace();
  return cf_file_init() == 0 ? 0 : -1;
}

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
  tarquen::InputWords in;
  const uint16_t*& p = in.p;
  const uint16_t*& end = in.end;
  read_trace();
  for (;;) {
    if (p >= end || *p == 0) {
      const int r = in.fetch(stream);
      read_trace();
      if (r <= 0) return in.done(w, r);
      continue;
    }
    const uint16_t* event = p;
    const int length = static_cast<int16_t>(event[0]);
    if (length < kHeaderWords || end - event < kHeaderWords) {  // no further events in this record
      p = end;
      continue;
    }
    if (length > kMaxEventWords) {
      ++badevents;
      p = length >= end - event ? end : event + length;
      tarquen::InputWords::keep(p);
      continue;
    }
    const uint16_t* data = event + kHeaderWords;
    if (trace() > 4) std::printf("In2p3-format: evheader %p out %p\n", static_cast<const void*>(event),
                                 static_cast<void*>(w.position()));
    const int n = static_cast<int16_t>(event[4]) - 4;
    const int words = n > 0 ? n : 0;
    if (length > end - event || kHeaderWords + words > length) {  // runs past the record or the event
      ++badevents;
      p = length >= end - event ? end : event + length;
      tarquen::InputWords::keep(p);
      continue;
    }
    const Outcome o = write_event(w, data, words);
    if (o == Outcome::kNoRoom) {
      if (w.used_bytes() != 0) {
        tarquen::InputWords::keep(event);
        return w.finish();
      }
      ++badevents;
    } else if (o == Outcome::kBad) {
      ++badevents;
    } else {
      ++goodevents;
    }
    p = event + length;
    if (data + words >= end) {
      if (trace() > 4) std::printf("In2p3-format: next_block");
      p = end;
    }
    tarquen::InputWords::keep(p);
  }
}

}  // extern "C"
