// The spectrum calls: each resolves its name and goes to the resource's
// server or to the local spectrum file.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "qx_internal.h"
#include "shm_client.h"
#include "window.h"

using qx::fail_qx;
using qx::fail_sas;
using qx::ok;
using qx::Resource;
using qx::state;
using qx::Target;

namespace {

using plosk::spectrum::kTypeSize;
// Count bytes per request: a read reply holds at most 8192, and a write
// request must fit the servers' 8800-byte datagrams with its path and
// credentials.
constexpr uint32_t kReadChunk = SAS_MAX_READ_BYTES;
constexpr uint32_t kWriteChunk = 4096;

// Copies the lowest-addressed byte of a 16-bit 1; it is 1 only where the low byte is stored first.
bool host_little_endian() {
  const uint16_t one = 1;
  uint8_t b;
  memcpy(&b, &one, 1);
  return b == 1;
}

const char* last_component(const std::string& path) { return plosk::shm::last_component(path.c_str()); }

// Only the last component is compared, with case, so these names match in any directory.
bool pseudo_spectrum(const std::string& path) {
  const char* last = last_component(path);
  return !strcmp(last, "CreateAll") || !strcmp(last, "CreateKey") || !strcmp(last, "DeleteAll");
}

// The arrays hold nothing until make_window has filled them, so a window may be used only after
// that call returned 0.
struct Window {
  uint32_t base[8];
  uint32_t range[8];
  uint64_t count = 1;
};

// A window of n dimensions; the other entries get `fill_base`, `fill_range`.
int make_window(int n, const int* bases, const int* ranges, uint32_t fill_base, uint32_t fill_range, Window* w) {
  // Eight is the size of the base and range arrays, here and in the requests.
  if (n < 1 || n > 8 || !bases || !ranges) return fail_sas(SAS_PARAMETER_INVALID);
  w->count = 1;
  for (int i = 0; i < 8; ++i) {
    if (i < n) {
      // Refusing a range of 0 keeps the count at 1 or more, so move_window has at least one piece
      // to send.
      if (bases[i] < 0 || ranges[i] <= 0) return fail_sas(SAS_PARAMETER_INVALID);
      w->base[i] = static_cast<uint32_t>(bases[i]);
      w->range[i] = static_cast<uint32_t>(ranges[i]);
      // Only the given dimensions enter the count: ranges 100 and 50 give 5000 elements, whatever
      // the fill values are.
      w->count *= w->range[i];
    } else {
      w->base[i] = fill_base;
      w->range[i] = fill_range;
    }
  }
  // At most 1073741823 elements pass. At four bytes each that is 4294967292 bytes, which still
  // fits 32 bits, and move_window can narrow the count to uint32_t without loss.
  if (w->count > UINT32_MAX / 4) return fail_sas(SAS_PARAMETER_INVALID);
  return 0;
}

// The eight bytes are raw, not a string, so zeros are copied too. The size is written out because
// an array parameter is a pointer and sizeof would give the pointer's size.
void set_cap(Resource& r, char cap[8]) { memcpy(cap, r.cap, 8); }

// Returns 0 only when the call went through and the server's own status is good; the two are
// tested in that order because st means nothing after a failed call.
int remote_create(Resource& r, const std::string& path, int dimension, const uint32_t base[8],
                  const uint32_t range[8], int layout, int type) {
  CRS_ARG a{};
  set_cap(r, a.cap);
  // The cast only satisfies the request's non-const field: encoding reads the string. The path
  // must stay alive until the call returns.
  a.path = const_cast<char*>(path.c_str());
  a.dim = static_cast<u_int>(dimension);
  // The whole field is copied, so base and range must be filled in all eight entries, also beyond
  // the dimension.
  memcpy(a.bse, base, sizeof a.bse);
  memcpy(a.rng, range, sizeof a.rng);
  a.layout1 = static_cast<u_int>(layout);
  a.type1 = static_cast<u_int>(type);
  a.layout2 = plosk::spectrum::kUnset;
  a.type2 = plosk::spectrum::kUnset;
  STAT st = SAS_OK;
  if (qx::call(r, SAS_CREATE_SPECTRUM, sas_xdrproc(xdr_CRS_ARG), &a, sas_xdrproc(xdr_STAT), &st) != 0) return -1;
  return qx::status(st);
}

// Writes *data only on success. Callers pass an uninitialised LUS_DATA and must not look at it
// after -1.
int remote_lookup(Resource& r, const std::string& path, LUS_DATA* data) {
  LUS_ARG a{};
  set_cap(r, a.cap);
  a.path = const_cast<char*>(path.c_str());
  LUS_RTN rtn{};
  if (qx::call(r, SAS_LOOKUP_SPECTRUM, sas_xdrproc(xdr_LUS_ARG), &a, sas_xdrproc(xdr_LUS_RTN), &rtn) != 0) return -1;
  if (qx::status(rtn.status) != 0) return -1;
  *data = rtn.data;
  return 0;
}

// Resolves the name, checks the shape, then creates either a local file or a spectrum on the
// server. For a resource with shared memory the disc file is put in order first and the server is
// asked last, so a file that cannot be made stops the request before it is sent.
int create(const char* name, int dimension, const int* bases, const int* ranges, int layout, int type) {
  Target t;
  if (qx::resolve(name, &t) != 0) return -1;
  uint32_t base[8], range[8];
  // Entries past the dimension keep kUnset, and so do all eight for a pseudo spectrum given
  // without arrays.
  for (int i = 0; i < 8; ++i) {
    base[i] = plosk::spectrum::kUnset;
    range[i] = plosk::spectrum::kUnset;
  }
  // The pseudo names skip the shape checks, so they may come with dimension 0 and null arrays.
  const bool pseudo = pseudo_spectrum(t.path);
  if (!pseudo) {
    if (dimension < 1 || dimension > 8 || !bases || !ranges) return fail_sas(SAS_PARAMETER_INVALID);
    if (type < 0 || type > 6 || layout < 0 || layout > 1) return fail_sas(SAS_PARAMETER_INVALID);
    for (int i = 0; i < dimension; ++i) {
      if (bases[i] < 0 || ranges[i] <= 0) return fail_sas(SAS_PARAMETER_INVALID);
      base[i] = static_cast<uint32_t>(bases[i]);
      range[i] = static_cast<uint32_t>(ranges[i]);
    }
  } else if (dimension > 0 && bases && ranges) {
    // The dimension was not checked on this branch, so the second condition is what keeps the loop
    // inside the arrays.
    for (int i = 0; i < dimension && i < 8; ++i) {
      base[i] = static_cast<uint32_t>(bases[i]);
      range[i] = static_cast<uint32_t>(ranges[i]);
    }
  }
  if (!t.resource) {
    // These names are requests to a server; without one they are refused instead of becoming a
    // file of that name.
    if (pseudo) return fail_sas(SAS_PATHNAME_INVALID);
    return qx::local_create(t.path, dimension, base, range, layout, type) == 0 ? ok() : -1;
  }
  Resource& r = *t.resource;
  if (r.shm && !pseudo) {
    // The server keeps the counts; the header and texts are the disc file.
    struct stat st;
    if (stat(t.path.c_str(), &st) != 0) {
      // No file yet: make one of the requested shape, then go on to the server.
      if (qx::local_create(t.path, dimension, base, range, layout, type) != 0) return -1;
    } else if (const int same = qx::local_same(t.path, dimension, base, range, layout, type); same < 0) {
      return -1;  // something that is not a spectrum: left alone
    } else if (same == 0) {
      // The file is a spectrum of another shape. It is replaced only if the lookup does not find
      // the spectrum on the server; if it does, the create is refused and the file stays as it
      // was. A positive result from local_same skips all this and keeps the file.
      LUS_DATA d;
      if (remote_lookup(r, t.path, &d) == 0) {
        state().local_error = t.path + ": Spectrum already exists";
        return fail_sas(SAS_PATHNAME_INVALID);
      }
      if (qx::local_replace(t.path, dimension, base, range, layout, type) != 0) return -1;
    }
  }
  // The pseudo values were not checked, and remote_create casts them to unsigned: -1 would be sent
  // as 4294967295, so negatives are raised to 0.
  if (remote_create(r, t.path, pseudo ? std::max(dimension, 0) : dimension, base, range,
                    pseudo ? std::max(layout, 0) : layout, pseudo ? std::max(type, 0) : type) != 0)
    return -1;
  return ok();
}

// The fields a read and a write request share: one piece of the window.
template <class Arg>
void window_piece(Arg& a, Resource& r, const std::string& path, const Window& w, uint32_t offset, uint32_t count) {
  set_cap(r, a.cap);
  a.path = const_cast<char*>(path.c_str());
  a.number = 1;
  // The offset counts elements from the start of the window, not bytes and not channels of the
  // spectrum. Base and range describe the whole window in every piece; only offset and count
  // change between pieces.
  a.offset = offset;
  a.count = count;
  memcpy(a.bse, w.base, sizeof a.bse);
  memcpy(a.rng, w.range, sizeof a.rng);
}

// Moves a window in pieces of at most `chunk` bytes: local files at once,
// a server piece by piece through `piece` (resource, path, offset, count,
// element size; 0 or -1).
template <class Piece>
int move_window(const char* name, const Window& w, const void* buffer, int type, uint32_t chunk, bool write,
                Piece piece) {
  // The type is checked before it indexes kTypeSize below, and this is the only check of the type
  // on the read and write paths in these calls.
  if (type < 0 || type > 6 || !buffer) return fail_sas(SAS_PARAMETER_INVALID);
  Target t;
  if (qx::resolve(name, &t) != 0) return -1;
  const uint32_t count = static_cast<uint32_t>(w.count);
  if (!t.resource) {
    // Casting const away for a read is allowed because read_window was given a writable buffer and
    // passes that same one.
    const int rc = write ? qx::local_write(t.path, w.base, w.range, buffer, count, type)
                         : qx::local_read(t.path, w.base, w.range, const_cast<void*>(buffer), count, type);
    return rc == 0 ? ok() : -1;
  }
  const uint32_t size = static_cast<uint32_t>(kTypeSize[type]);
  for (uint32_t done = 0; done < count;) {
    // The last piece is the remainder. Writing 5000 two-byte elements with a 4096-byte chunk gives
    // pieces of 2048, 2048 and 904 elements, at offsets 0, 2048 and 4096.
    const uint32_t n = std::min(chunk / size, count - done);
    // The first failure ends the transfer, and pieces already moved are not undone: a read may
    // leave the buffer partly filled, a write the spectrum partly changed.
    if (piece(*t.resource, t.path, done, n, size) != 0) return -1;
    done += n;
  }
  return ok();
}

// The piece function captures by reference, which holds because move_window calls it only before
// returning.
int read_window(const char* name, const Window& w, void* buffer, int type) {
  auto* out = static_cast<uint8_t*>(buffer);
  return move_window(name, w, buffer, type, kReadChunk, false,
                     [&](Resource& r, const std::string& path, uint32_t done, uint32_t n, uint32_t size) {
    RDS_ARG a{};
    window_piece(a, r, path, w, done, n);
    for (u_int& s : a.s) s = 1;
    a.type = static_cast<u_int>(type);
    RDS_RTN rtn{};
    if (qx::call(r, SAS_READ_SPECTRUM, sas_xdrproc(xdr_RDS_ARG), &a, sas_xdrproc(xdr_RDS_RTN), &rtn) != 0) return -1;
    int rc = qx::status(rtn.status);
    // The reply must hold exactly the bytes asked for, since the copy below takes n * size bytes
    // whatever the reply's length.
    if (rc == 0 && rtn.data.data.len != n * size) rc = fail_sas(SAS_DATA_ACCESS_ERROR);
    if (rc == 0) {
      // The offset is widened before the multiplication, so the byte position is computed in
      // size_t.
      uint8_t* to = out + static_cast<size_t>(done) * size;
      memcpy(to, rtn.data.data.val, static_cast<size_t>(n) * size);
      // Bit 0 of the flag: the server sent little-endian counts.
      if (size > 1 && ((rtn.data.flag & 1u) != 0) != host_little_endian())
        byte_swap_buffer(to, n, static_cast<int32_t>(size));
    }
    // Decoding allocated the reply's data. It is released for a good and a bad status alike, after
    // the counts have been copied out.
    xdr_free(sas_xdrproc(xdr_RDS_RTN), reinterpret_cast<char*>(&rtn));
    return rc;
  });
}

// Sends the caller's bytes as they lie in memory. Nothing is swapped on this side, so the order
// mark in the type must go with every piece.
int write_window(const char* name, const Window& w, const void* buffer, int type) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  return move_window(name, w, buffer, type, kWriteChunk, true,
                     [&](Resource& r, const std::string& path, uint32_t done, uint32_t n, uint32_t size) {
    WRS_ARG a{};
    window_piece(a, r, path, w, done, n);
    // Values go in this host's order, marked by bit 8 when little-endian.
    a.type = static_cast<u_int>(type) | (host_little_endian() ? kWriteLittleEndian : 0u);
    // The length is in bytes while a.count is in elements; with kWriteChunk it is at most 4096.
    a.data.len = n * size;
    a.data.val = const_cast<char*>(reinterpret_cast<const char*>(in + static_cast<size_t>(done) * size));
    WRS_RTN rtn{};
    if (qx::call(r, SAS_WRITE_SPECTRUM, sas_xdrproc(xdr_WRS_ARG), &a, sas_xdrproc(xdr_WRS_RTN), &rtn) != 0) return -1;
    return qx::status(rtn.status);
  });
}

// The fields a text request names its slot by.
template <class Arg>
void information_slot(Arg& a, Resource& r, const std::string& path, int number) {
  // Both callers have checked that the number is 1 to 32, so the cast below keeps its value.
  set_cap(r, a.cap);
  a.path = const_cast<char*>(path.c_str());
  a.stype = TYPE_INFORMATION;
  a.snumber = static_cast<u_int>(number);
}

// ---- directory listing ---------------------------------------------------------

struct Listing {
  // Set only after a listing has started well, and cleared at its end or when a later page fails.
  // While it is false, next_entry answers QX_NO_MORE.
  bool active = false;
  std::string resource;  // empty: a local listing
  std::string path;
  std::vector<qx::Entry> entries;
  // Index into the current page, not into the whole listing; fetch_page sets it back to 0.
  size_t next = 0;
  bool end = true;        // the server said the listing is complete
  u_int cookje = 0;       // continues the server's listing
};
// There is one listing per process, so starting another one drops whatever was left of the first.
Listing listing;

// Fetches the next page of a server listing; 0 or -1.
int fetch_page() {
  // The resource is looked up again by name for each page, so the listing keeps no pointer to it
  // between calls.
  Target t;
  if (qx::resolve(("/" + listing.resource).c_str(), &t) != 0 || !t.resource) return -1;
  Resource& r = *t.resource;
  RDN_ARG a{};
  set_cap(r, a.cap);
  a.path = const_cast<char*>(listing.path.c_str());
  a.cookje = listing.cookje;
  a.count = 8192;
  RDN_RTN rtn{};
  if (qx::call(r, SAS_READ_NAMES, sas_xdrproc(xdr_RDN_ARG), &a, sas_xdrproc(xdr_RDN_RTN), &rtn) != 0)
    return -1;
  int rc = qx::status(rtn.status);
  // The old page can go because next_entry asks for another only when every entry has been handed
  // out.
  listing.entries.clear();
  listing.next = 0;
  if (rc == 0) {
    for (const RDN_LIST* e = rtn.ok.list; e; e = e->next) {
      // The name is copied, as the list is freed below. Any type other than SAS_DIRECTORY is
      // reported as a spectrum.
      listing.entries.push_back({e->name ? e->name : "", e->type == SAS_DIRECTORY ? QX_DIRECTORY : QX_SPECTRUM});
      // After the loop this is the last entry's value, which the next request sends to continue
      // from there.
      listing.cookje = e->cookje;
    }
    listing.end = rtn.ok.end != 0;
    // An empty page that is not the last is an error; next_entry would otherwise take it for the
    // end of the listing.
    if (listing.entries.empty() && !listing.end) rc = fail_sas(SAS_COUNT_TOO_SMALL);
  }
  xdr_free(sas_xdrproc(xdr_RDN_RTN), reinterpret_cast<char*>(&rtn));
  return rc;
}

int next_entry(char* name) {
  if (!listing.active) return ok(QX_NO_MORE);
  // Asks the server only when the page is used up and more is to come. A local listing has all its
  // entries from the start and never gets here.
  if (listing.next >= listing.entries.size() && !listing.resource.empty() && !listing.end) {
    if (fetch_page() != 0) {
      listing.active = false;
      return -1;
    }
  }
  // Tested again because the page just fetched may be an empty last one.
  if (listing.next >= listing.entries.size()) {
    listing.active = false;
    if (name) name[0] = 0;
    return ok(QX_NO_MORE);
  }
  const qx::Entry& e = listing.entries[listing.next++];
  if (name) {
    // Longer names are cut to QX_MAX_NAME - 1 bytes, so the caller's buffer must hold QX_MAX_NAME.
    const size_t n = std::min<size_t>(e.name.size(), QX_MAX_NAME - 1);
    memcpy(name, e.name.data(), n);
    name[n] = 0;
  }
  return ok(e.kind);
}

}  // namespace

extern "C" {

int QXsetSpectrumPath(const char* path) {
  if (!path) return fail_sas(SAS_PATHNAME_INVALID);
  if (strlen(path) > QX_MAX_PATH) return fail_qx(QX_E_NAME_TOO_LONG);
  qx::State& s = state();
  const std::string saved = s.spectrum_path;
  // The old path is cleared so that it plays no part in resolving the new one. Every failing
  // return below must therefore put the saved path back.
  s.spectrum_path.clear();
  Target t;
  if (qx::resolve(path, &t) != 0) {
    s.spectrum_path = saved;
    return -1;
  }
  // Only a local path is checked to be an existing directory; one on a server is accepted once it
  // resolves.
  if (!t.resource) {
    struct stat st;
    if (stat(t.path.c_str(), &st) != 0) {
      // Kept at once, because the assignment that follows may change errno.
      const int e = errno;
      s.spectrum_path = saved;
      return fail_sas(e == ENOTDIR ? SAS_NOT_A_DIRECTORY : SAS_PATHNAME_INVALID);
    }
    if (!S_ISDIR(st.st_mode)) {
      s.spectrum_path = saved;
      return fail_sas(SAS_NOT_A_DIRECTORY);
    }
  }
  // Stored as the caller gave it, not in its resolved form.
  s.spectrum_path = path;
  return ok();
}

int QXsetSpectrumDebug(int mask) {
  state().debug = mask;
  return ok();
}

int QXcreateSpectrum(const char* name, int dimension, const int* bases, const int* ranges, int layout, int type) {
  return create(name, dimension, bases, ranges, layout, type);
}

// The by-value parameters serve as arrays of one element, valid for the length of the call.
int QXcreate1dSpectrum(const char* name, int base, int range, int layout, int type) {
  return create(name, 1, &base, &range, layout, type);
}

int QXcreate2dSpectrum(const char* name, int xbase, int xrange, int ybase, int yrange, int layout, int type) {
  // The x axis is dimension 0 and y is dimension 1, the same order as in the read and write calls.
  const int bases[2] = {xbase, ybase}, ranges[2] = {xrange, yrange};
  return create(name, 2, bases, ranges, layout, type);
}

int QXdeleteSpectrum(const char* name) {
  Target t;
  if (qx::resolve(name, &t) != 0) return -1;
  if (!t.resource) return qx::local_delete(t.path) == 0 ? ok() : -1;
  Resource& r = *t.resource;
  DLS_ARG a{};
  set_cap(r, a.cap);
  a.path = const_cast<char*>(t.path.c_str());
  STAT st = SAS_OK;
  if (qx::call(r, SAS_DELETE_SPECTRUM, sas_xdrproc(xdr_DLS_ARG), &a, sas_xdrproc(xdr_STAT), &st) != 0) return -1;
  return qx::status(st) == 0 ? ok() : -1;
}

// Any output pointer may be null. The outputs are written only after the inquiry has succeeded, so
// on failure they keep their values.
int QXinquireSpectrum(const char* name, int* dimension, int* bases, int* ranges, int* layout, int* type) {
  Target t;
  if (qx::resolve(name, &t) != 0) return -1;
  int dim = 0, lay = 0, typ = 0;
  uint32_t base[8] = {}, range[8] = {};
  if (!t.resource) {
    if (qx::local_inquire(t.path, &dim, base, range, &lay, &typ) != 0) return -1;
  } else {
    LUS_DATA d;
    if (remote_lookup(*t.resource, t.path, &d) != 0) return -1;
    dim = static_cast<int>(d.dim);
    memcpy(base, d.bse, sizeof base);
    memcpy(range, d.rng, sizeof range);
    lay = static_cast<int>(d.array[0].layout);
    typ = static_cast<int>(d.array[0].type);
  }
  if (dimension) *dimension = dim;
  // At most three bases and ranges are returned, so arrays of three are enough for any spectrum;
  // *dimension still gives the full number.
  for (int i = 0; i < dim && i < 3; ++i) {
    if (bases) bases[i] = static_cast<int>(base[i]);
    if (ranges) ranges[i] = static_cast<int>(range[i]);
  }
  if (layout) *layout = lay;
  if (type) *type = typ;
  return ok();
}

int QXinquireAddress(const char* name, int* address) {
  Target t;
  if (qx::resolve(name, &t) != 0) return -1;
  int word = -1;
  if (!t.resource) {
    if (qx::local_address(t.path, &word) != 0) return -1;
  } else {
    LUS_DATA d;
    if (remote_lookup(*t.resource, t.path, &d) != 0) return -1;
    // All ones stands for no address and becomes an error; cast to int it would have been handed
    // out as -1.
    if (d.address == 0xFFFFFFFFu) return fail_sas(SAS_DATA_ACCESS_ERROR);
    word = static_cast<int>(d.address);
  }
  if (address) *address = word;
  return ok();
}

int QXread1dSpectrum(const char* name, int base, int range, void* buffer, int type) {
  Window w;
  // Reads fill the unused dimensions with base 1 and range 1, the write calls with 0 and 0. The
  // fill goes to the server or the local file as part of the window but does not change the count.
  if (make_window(1, &base, &range, 1, 1, &w) != 0) return -1;
  return read_window(name, w, buffer, type);
}

int QXread2dSpectrum(const char* name, int xbase, int xrange, int ybase, int yrange, void* buffer, int type) {
  const int bases[2] = {xbase, ybase}, ranges[2] = {xrange, yrange};
  Window w;
  if (make_window(2, bases, ranges, 1, 1, &w) != 0) return -1;
  return read_window(name, w, buffer, type);
}

int QXwrite1dSpectrum(const char* name, int base, int range, const void* buffer, int type) {
  Window w;
  if (make_window(1, &base, &range, 0, 0, &w) != 0) return -1;
  return write_window(name, w, buffer, type);
}

int QXwrite2dSpectrum(const char* name, int xbase, int xrange, int ybase, int yrange, const void* buffer, int type) {
  const int bases[2] = {xbase, ybase}, ranges[2] = {xrange, yrange};
  Window w;
  if (make_window(2, bases, ranges, 0, 0, &w) != 0) return -1;
  return write_window(name, w, buffer, type);
}

int QXwriteSpectrum(const char* name, int dimension, const int* bases, const int* ranges, const void* buffer,
                    int type) {
  Window w;
  if (make_window(dimension, bases, ranges, 0, 0, &w) != 0) return -1;
  return write_window(name, w, buffer, type);
}

int QXwriteInformation(const char* name, int number, const char* text) {
  if (number < 1 || number > 32 || !text) return fail_sas(SAS_PARAMETER_INVALID);
  Target t;
  if (qx::resolve(name, &t) != 0) return -1;
  if (!t.resource) return qx::local_write_information(t.path, number, text) == 0 ? ok() : -1;
  Resource& r = *t.resource;
  WRSTR_ARG a{};
  information_slot(a, r, t.path, number);
  // The length leaves out the terminating zero, and the text is not shortened here.
  a.data.len = static_cast<u_int>(strlen(text));
  a.data.val = const_cast<char*>(text);
  STAT st = SAS_OK;
  if (qx::call(r, SAS_WRITE_STRING, sas_xdrproc(xdr_WRSTR_ARG), &a, sas_xdrproc(xdr_STAT), &st) != 0) return -1;
  return qx::status(st) == 0 ? ok() : -1;
}

int QXreadInformation(const char* name, int number, char* text, int size) {
  if (number < 1 || number > 32 || !text || size < 1) return fail_sas(SAS_PARAMETER_INVALID);
  Target t;
  if (qx::resolve(name, &t) != 0) return -1;
  std::string value;
  if (!t.resource) {
    if (qx::local_read_information(t.path, number, &value) != 0) return -1;
  } else {
    Resource& r = *t.resource;
    RDSTR_ARG a{};
    information_slot(a, r, t.path, number);
    RDSTR_RTN rtn{};
    if (qx::call(r, SAS_READ_STRING, sas_xdrproc(xdr_RDSTR_ARG), &a, sas_xdrproc(xdr_RDSTR_RTN), &rtn) != 0) return -1;
    const int rc = qx::status(rtn.status);
    // A good status without data leaves the value empty, which reads as an empty text.
    if (rc == 0 && rtn.data.val) value.assign(rtn.data.val, rtn.data.len);
    xdr_free(sas_xdrproc(xdr_RDSTR_RTN), reinterpret_cast<char*>(&rtn));
    if (rc != 0) return -1;
  }
  // The size was checked to be at least 1, so there is room for the terminating zero.
  const size_t n = std::min(value.size(), static_cast<size_t>(size - 1));
  memcpy(text, value.data(), n);
  text[n] = 0;
  // Returns the full length even when the text was cut: a 100-byte text read with size 40 gives 39
  // bytes, a zero and the result 100.
  return ok(static_cast<int>(std::min<size_t>(value.size(), INT32_MAX)));
}

int QXspectrumErrorReport(const char* name, char* text) {
  if (!text) return fail_sas(SAS_PARAMETER_INVALID);
  // Taken first, because the calls below may set QXerrno themselves.
  const int saved = QXerrno;
  // This text stands for a local name; for a server it is replaced by the server's report or by
  // the message of the failed call.
  std::string report = state().local_error;
  Target t;
  int rc = 0;
  if (qx::resolve(name, &t) != 0) {
    report = QXerrorMessage(QXerrno);
    rc = -1;
  } else if (t.resource) {
    GER_ARG a{};
    set_cap(*t.resource, a.cap);
    GER_RTN rtn{};
    if (qx::call(*t.resource, SAS_GENERATE_ERROR_REPORT, sas_xdrproc(xdr_GER_ARG), &a, sas_xdrproc(xdr_GER_RTN),
                 &rtn) != 0) {
      report = QXerrorMessage(QXerrno);
      rc = -1;
    } else {
      report = rtn.text ? rtn.text : "";
      rc = qx::status(rtn.status);
      xdr_free(sas_xdrproc(xdr_GER_RTN), reinterpret_cast<char*>(&rtn));
    }
  }
  // The caller's buffer must hold QX_MAX_NAME bytes, as no size is passed.
  const size_t n = std::min<size_t>(report.size(), QX_MAX_NAME - 1);
  memcpy(text, report.data(), n);
  text[n] = 0;
  // The report does not replace the status of the failure it describes.
  if (rc == 0) QXerrno = saved;
  return rc;
}

int QXinquireDirectory(const char* path, char* name) {
  // Reset before anything can fail, so after a failed start QXinquireDirectoryMore finds no active
  // listing.
  listing = Listing{};
  Target t;
  const std::string given = path ? path : "";
  // A null or empty path lists the current spectrum path.
  if (qx::resolve(given.empty() ? state().spectrum_path.c_str() : given.c_str(), &t) != 0) return -1;
  listing.path = t.path;
  if (t.resource) {
    listing.resource = t.resource->name;
    listing.end = false;
    listing.cookje = 0;
    // The first page is fetched before the listing becomes active, so a path the server refuses
    // fails here.
    if (fetch_page() != 0) return -1;
  } else {
    if (qx::local_list(t.path.empty() ? "." : t.path, &listing.entries) != 0) return -1;
  }
  listing.active = true;
  // Starting a listing also hands out its first entry; an empty directory gives QX_NO_MORE at
  // once.
  return next_entry(name);
}

int QXinquireDirectoryMore(char* name) { return next_entry(name); }

}  // extern "C"
