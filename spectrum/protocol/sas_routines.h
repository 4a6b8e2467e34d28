// What the spectrum servers' service routines share: a request's start
// (trace, cleared status, validation), its refusals and its end, the reply
// of a read and the reply of a lookup.  Header-only: each server links the
// spectrum library of its own flavour (sasFail, sasDebug and the rest) and
// defines sasSetErrmsg, which keeps a failure's text for the request's user.
#pragma once

#include <rpc/rpc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "korbast.h"
#include "sas_operations.h"
#include "sas_protocol.h"

extern "C" {
void sasSetErrmsg(const char* path);
int sasReadNames(const char* path, RDN_LIST* buffer, uint32_t count, bool_t* end, uint32_t cookie);
}

namespace sasproto {

// The status a reply carries: the low 16 bits of the status word; a failure
// that left no word still fails.
inline STAT reply_status(int rc) {
  STAT s = static_cast<STAT>(SASerrno & 0xFFFF);
  if (rc != 0 && s == SAS_OK) s = SAS_DATA_ACCESS_ERROR;
  return rc == 0 ? SAS_OK : s;
}

// How a server traces and clears its requests.
struct Style {
  // The procedure line(s) of debug bit SAS_DEBUG_PROCEDURES.
  void (*procedure)(int proc, const char* word);
  // The path line of debug bit SAS_DEBUG_STATUS ("%s" takes the path).
  const char* path_trace;
  // Clears the error text too (sasClearStatus), not only the status word.
  bool clear_text;
  // Leaves the status word in errno at the end.
  bool status_in_errno;
};

// One request of a service routine, from its start to the status of its
// reply.  The steps run while the request is still good (ok()).
class Request {
 public:
  Request(const svc_req* rq, const char* word, const char* path, const Style& style)
      : path_(path ? path : ""), style_(style) {
    if (style.status_in_errno) errno = 0;
    if (style.clear_text)
      sasClearStatus();
    else
      SASerrno = 0;
    if (sasDebug & SAS_DEBUG_PROCEDURES) style.procedure(static_cast<int>(rq->rq_proc), word);
  }

  const char* path() const { return path_; }
  bool ok() const { return rc_ == 0; }

  // The result of validating the capability; traces the path.
  bool validated(int rc) {
    rc_ = rc;
    trace_path();
    return ok();
  }
  void trace_path() const {
    if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage(style_.path_trace, path_);
  }

  // The result of the request's work (0 or -1).
  bool done(int rc) {
    rc_ = rc;
    return ok();
  }

  // Refuses a value out of range: SAS_PARAMETER_INVALID with the value's
  // text, logged with the path.
  bool refuse(const char* value, const char* text) {
    sasFail(SAS_PARAMETER_INVALID, SAS_SEV_WARNING, path_, value, "%s", text);
    rc_ = -1;
    return false;
  }
  bool refuse(uint32_t value, const char* text) {
    char v[16];
    std::snprintf(v, sizeof v, "%u", value);
    return refuse(v, text);
  }

  // The reply length of a read, `count` elements of `type`: refused for a
  // type out of range or more than SAS_MAX_READ_BYTES.
  bool read_length(uint32_t type, uint32_t count, uint64_t* length) {
    *length = 0;
    if (type > TYPE_32_BIT_FLOAT) return refuse(type, "Type out of range");
    *length = static_cast<uint64_t>(count) * plosk::spectrum::kTypeSize[type];
    if (*length > SAS_MAX_READ_BYTES) {
      char detail[32];
      std::snprintf(detail, sizeof detail, "%llu bytes", static_cast<unsigned long long>(*length));
      return refuse(detail, "Requested length too long");
    }
    return true;
  }

  // The status of the reply; a failure's text is kept for the user.
  STAT finish() {
    const STAT status = reply_status(rc_);
    if (status != SAS_OK) sasSetErrmsg(path_);
    return returned(status);
  }
  // The status of a reply that keeps no text.
  STAT returned(STAT status) const {
    if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage("Returning status %d\n", static_cast<int>(status));
    if (style_.status_in_errno) errno = SASerrno;
    return status;
  }

 private:
  const char* path_;
  const Style& style_;
  int rc_ = 0;
};

// The reply of a read: exactly `length` bytes at `reply`, the `delivered`
// elements the read gave at `data` (copied unless the read wrote them into
// the reply itself) and zeroes after them; counts are delivered
// little-endian (flag bit 0).
inline void finish_read(RDS_RTN* result, uint8_t* reply, const uint8_t* data, uint64_t length, uint32_t delivered,
                        uint32_t type, uint32_t flag) {
  const uint64_t got = std::min<uint64_t>(static_cast<uint64_t>(delivered) * plosk::spectrum::kTypeSize[type], length);
  if (data != reply) std::memmove(reply, data, got);
  std::memset(reply + got, 0, length - got);
  result->data.flag = flag | 1u;
  result->data.data.len = static_cast<u_int>(length);
  result->data.data.val = reinterpret_cast<char*>(reply);
}

// The lookup reply's fields from a header, each word read with `get`
// (header, field): dimension, dates, base and range, the masks of the texts
// present (bit 31 - i for slot i), the arrays' layout and type.  The
// address word is the server's own.
template <class Get>
void fill_lookup(LUS_DATA* d, const HEADER* h, Get get) {
  auto mask = [&](const uint32_t* slots, int n) {
    uint32_t m = 0;
    for (int i = 0; i < n; ++i)
      if (get(h, slots[i]) != plosk::spectrum::kUnset) m |= 1u << (31 - i);
    return m;
  };
  d->dim = get(h, h->dimension);
  std::memcpy(d->creation, h->creation, sizeof d->creation);
  std::memcpy(d->modification, h->modification, sizeof d->modification);
  for (int i = 0; i < 8; ++i) {
    d->bse[i] = get(h, h->base[i]);
    d->rng[i] = get(h, h->range[i]);
  }
  d->information = mask(h->information, 32);
  d->annotation = mask(h->annotation, 8);
  d->calibration = mask(h->calibration, 8);
  d->efficiency = mask(h->efficiency, 8);
  for (int i = 0; i < 2; ++i) {
    d->array[i].layout = get(h, h->array[i].layout);
    d->array[i].type = get(h, h->array[i].type);
  }
}

// Routines whose work is one spectrum operation, the same in both servers.
// `R` is the server's request on a path, made from (rq, word, arg, path,
// write access); each server's routine is one call of these.

// A request whose reply is its status: `work` runs when the capability is
// valid and gives 0 or -1.  One result area per kind of request.
template <class R, class Arg, class Work>
STAT* status_request(Arg* arg, svc_req* rq, const char* word, int write, Work work) {
  static STAT result;
  R r(rq, word, arg, arg->path, write);
  if (r.ok()) r.done(work());
  result = r.finish();
  return &result;
}

template <class R>
STAT* create_spectrum(CRS_ARG* arg, svc_req* rq) {
  return status_request<R>(arg, rq, "create", 1, [arg] {
    return sasCreateSpectrum(arg->path, arg->dim, arg->bse, arg->rng, arg->layout1, arg->type1, arg->layout2,
                             arg->type2);
  });
}

template <class R>
RDSTR_RTN* read_string(RDSTR_ARG* arg, svc_req* rq) {
  static RDSTR_RTN result;
  std::memset(&result, 0, sizeof result);
  R r(rq, "read string", arg, arg->path, 0);
  int length = 0;
  char* text = nullptr;
  if (r.ok() &&
      r.done(sasReadString(arg->path, static_cast<int>(arg->stype), static_cast<int>(arg->snumber), &length, &text))) {
    result.data.len = length > 0 ? static_cast<u_int>(length) : 0;
    result.data.val = text;
  }
  result.status = r.finish();
  return &result;
}

// One page of the name listing, in a buffer reused by every request once
// its reply went out.
template <class R>
RDN_RTN* read_names(RDN_ARG* arg, svc_req* rq) {
  static RDN_RTN result;
  static RDN_LIST entries[SAS_LISTING_ENTRIES];
  std::memset(&result, 0, sizeof result);
  R r(rq, "read names", arg, arg->path, 0);
  bool_t end = FALSE;
  if (r.ok()) {
    std::memset(entries, 0, sizeof entries);
    r.done(sasReadNames(arg->path, entries, arg->count, &end, arg->cookje));
  }
  if (r.ok()) {
    result.ok.list = entries[0].name ? &entries[0] : nullptr;
    result.ok.end = end;
  }
  result.status = r.finish();
  return &result;
}

// `written` (may be null) hears of every text written.
template <class R>
STAT* write_string(WRSTR_ARG* arg, svc_req* rq, void (*written)(const char* path)) {
  static STAT result;
  R r(rq, "write string", arg, arg->path, 1);
  if (r.ok() && arg->data.len > INT32_MAX) r.refuse("", "String too long");
  if (r.ok() &&
      r.done(sasWriteString(arg->path, static_cast<int>(arg->stype), static_cast<int>(arg->snumber),
                            static_cast<int>(arg->data.len), arg->data.val)) &&
      written)
    written(arg->path);
  result = r.finish();
  return &result;
}

template <class R>
STAT* change_array_options(CAO_ARG* arg, svc_req* rq) {
  return status_request<R>(arg, rq, "array options", 1,
                           [arg] { return sasChangeArrayOptions(arg->path, arg->number, arg->layout, arg->type); });
}

template <class R>
STAT* zero_spectrum(ZRS_ARG* arg, svc_req* rq) {
  return status_request<R>(arg, rq, "zero spectrum", 1, [arg] { return sasZeroSpectrum(arg->path, arg->number); });
}

}  // namespace sasproto

// The service routines both servers give alike, under the names the
// dispatcher calls: one line in each server, with its request on a path
// (`R`), the request of its zero routine (`Z`) and what hears of a string
// written (`WRITTEN`, or nullptr).
#define SAS_ROUTINES_ALIKE(R, Z, WRITTEN)                                             \
  extern "C" STAT* sas_create_spectrum_2_svc(CRS_ARG* arg, struct svc_req* rq) {      \
    return sasproto::create_spectrum<R>(arg, rq);                                     \
  }                                                                                   \
  extern "C" RDSTR_RTN* sas_read_string_2_svc(RDSTR_ARG* arg, struct svc_req* rq) {   \
    return sasproto::read_string<R>(arg, rq);                                         \
  }                                                                                   \
  extern "C" RDN_RTN* sas_read_names_2_svc(RDN_ARG* arg, struct svc_req* rq) {        \
    return sasproto::read_names<R>(arg, rq);                                          \
  }                                                                                   \
  extern "C" STAT* sas_write_string_2_svc(WRSTR_ARG* arg, struct svc_req* rq) {       \
    return sasproto::write_string<R>(arg, rq, WRITTEN);                               \
  }                                                                                   \
  extern "C" STAT* sas_change_array_options_2_svc(CAO_ARG* arg, struct svc_req* rq) { \
    return sasproto::change_array_options<R>(arg, rq);                                \
  }                                                                                   \
  extern "C" STAT* sas_zero_spectrum_2_svc(ZRS_ARG* arg, struct svc_req* rq) {        \
    return sasproto::zero_spectrum<Z>(arg, rq);                                       \
  }
