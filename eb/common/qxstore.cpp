// The master's spectrum set-up over libqx: connects the experiment (and in
// the default case claims the apparatus "vkneb.localhost"), empties the
// spectrum directory on the server, creates the table's spectra there, has
// the server lay the directory out, and finds each spectrum's area through
// the records of the store's user object.
#include "qxstore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qx.h"
#include "shm_client.h"
#include "trusted_files.h"
#include "spectrum_header.h"

namespace eb {

namespace {

namespace shm = plosk::shm;

// Works on the shared spectrum table behind sw() in two phases. create_spectra connects the
// experiment, clears old spectra, makes each entry first on disc and then on the server, and last
// asks the server for its layout. store_key then maps the store's user object into user_object and
// user_length, which find_area searches; until that mapping exists find_area returns false.
// Failures travel as -1 or false, with the library's code left in QXerrno, so an error is
// formatted before the next QX call.
SpectrumWords sw() { return spectrum_words(); }

// Compared with QXerrno after a failed connect or attach: being connected or attached already
// counts as success.
constexpr int kExperimentConnected = QX_FACILITY_QX + QX_E_EXPERIMENT_CONNECTED;  // 0x10005
constexpr int kApparatusAttached = QX_FACILITY_QX + QX_E_APPARATUS_ATTACHED;      // 0x10009
constexpr const char* kApparatus = "vkneb.localhost";
// Written to newly created spectra only; one that is kept because it matches its entry is not
// written again.
constexpr const char* kInformation = "VKN Event Builder spectrum";
// Longest resource name the server-name buffer holds ("/" and 6 characters).
constexpr size_t kMaxResource = 6;

// QX count type of a precision (8-, 16-, 32-bit signed).
constexpr int ptype[5] = {0, 1, 3, 0, 5};

// Zeros that the disc spectra are written with.
const int32_t template_spectrum[16] = {};

// The library's debug mask and logging flag, as the failure reports show them.
constexpr int qx_debug = 0;
constexpr int qx_logging = 0;

// The mapped user object of the store.
const void* user_object = nullptr;
// Kept beside the pointer because munmap needs the mapped length and find_area bounds its record
// search with it.
size_t user_length = 0;

// Needs both a trace level above `level` and bit 0x20 of the debug word: trace(1) prints from
// level 2 on, trace(3) from level 4. Without a control block nothing is traced. Relaxed loads are
// enough, since the values only decide whether to print.
bool trace(int level) {
  return ebsh != nullptr && __atomic_load_n(&ebsh->trace, __ATOMIC_RELAXED) > level &&
         (__atomic_load_n(&ebsh->debug, __ATOMIC_RELAXED) & 0x20) != 0;
}

// The fixed-size fields may be filled to the last character with no terminating null, so the
// length is bounded by the field's size.
std::string field(const char* s, size_t size) { return std::string(s, strnlen(s, size)); }

std::string resource() { return field(sw().resource.data(), sw().resource.size()); }
std::string specdir() { return field(sw().specdir.data(), sw().specdir.size()); }

// "/" resource "/" specdir ("/" behind a non-empty specdir), and a name
// below it with one slash between.
std::string spectrum_path() {
  // Resource "SYS" and specdir "eb" give "/SYS/eb/"; an empty specdir gives "/SYS/", without a
  // doubled slash.
  std::string p = "/" + resource() + "/" + specdir();
  if (!specdir().empty()) p += "/";
  return p;
}
// Adds a slash only where `dir` does not end in one: "/SYS/eb/" and "DeleteAll" give
// "/SYS/eb/DeleteAll".
std::string below(const std::string& dir, const char* name) {
  return (!dir.empty() && dir.back() == '/' ? dir : dir + "/") + name;
}

std::string disc_path(const spectable& e) { return specdir() + "/" + std::string(e.name, strnlen(e.name, sizeof e.name)); }

// Returns an empty string when no path can be formed in 128 bytes; shmhist_create_spectra tests
// for that before it uses the path.
std::string server_path(const spectable& e) {
  char path[128];
  return shmhist_server_path(e, path, sizeof path) ? std::string(path) : std::string();
}

// An entry's server path (shm_based) or disc path, and its name.
std::string path_of(const spectable& e, int shm_based) { return shm_based ? server_path(e) : disc_path(e); }
std::string name_of(const spectable& e) { return field(e.name, sizeof e.name); }

// Prints a reported error and logs it with severity 5.
void report(const char* text) {
  std::printf("%s", text);
  // The console text keeps its newline; the log gets a copy without trailing ones.
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  logMessage(5, "", line.c_str(), "");
}

// Reads QXerrno itself, so it must run before another QX call can replace the code.
void report_error(const char* what) {
  char text[256];
  std::snprintf(text, sizeof text, "%s: \a>>> Error @%4X: %s\n", thistask, QXerrno, what);
  report(text);
}

// Bounds the shared count to 0..EB_MAX_SPECTRA, so that loops over the table stay inside it
// whatever the word holds.
int table_count() { return std::min(std::max(*sw().nspectra, 0), EB_MAX_SPECTRA); }

// Precision of a QX count type; -1 for a type it does not know.
int precision_of(int type) {
  // Types of one width share a precision, so the comparison in spectrum_different ignores which of
  // them the library reports. An entry of precision 2 is created with ptype[2] = 3 and comes back
  // here as 2.
  switch (type) {
    case 0: return 0;
    case 1: return 1;
    case 2:
    case 3: return 2;
    case 4:
    case 5:
    case 6: return 4;
    default: std::printf("unknown spectrum type: %d\n", type); return -1;
  }
}

// Non-zero when the spectrum at `path` is missing or differs from the entry;
// a different one is deleted.
int spectrum_different(const spectable& e, const char* path) {
  if (trace(3)) std::printf("%s: shmhist_create_spectra %s ... spectrum_different entry\n", thistask, path);
  int dim = 0, bases[3] = {}, ranges[3] = {}, layout = 0, type = 0;
  // A failed inquiry counts as a missing spectrum: the caller goes on to create it and nothing is
  // deleted.
  if (QXinquireSpectrum(path, &dim, bases, ranges, &layout, &type) == -1) return 1;
  bool same = dim == e.dimensions && precision_of(type) == e.precision;
  // Falls through from the highest dimension down, so just the axes in use are compared: a 2-D
  // spectrum checks axes 1 and 0, and whatever the entry holds for axis 2 does not matter.
  switch (dim) {
    case 3: same = same && bases[2] == e.bases[2] && ranges[2] == e.ranges[2]; [[fallthrough]];
    case 2: same = same && bases[1] == e.bases[1] && ranges[1] == e.ranges[1]; [[fallthrough]];
    case 1: same = same && bases[0] == e.bases[0] && ranges[0] == e.ranges[0]; break;
    default:
      std::printf("unknown spectrum dimension: %d\n", dim);
      same = false;
  }
  if (same) return 0;
  // A failed deletion is only printed; the result is still 1, so the caller tries to create the
  // spectrum and that call decides.
  if (QXdeleteSpectrum(path) == -1) std::printf("unable to delete old spectrum: %s\n", path);
  return 1;
}

// Creates one entry's spectrum at `path`; false on a QX failure.
bool create_one(const spectable& e, const char* path, bool shm_based) {
  // The range check keeps the index inside ptype; a precision outside 0..4 falls back to type 0.
  const int type = e.precision >= 0 && e.precision <= 4 ? ptype[e.precision] : 0;
  char report_text[QX_MAX_NAME] = {};
  if (e.dimensions == 1) {
    if (trace(1))
      std::printf("%s: QXcreate1dSpectrum(\"%s\",%d,%d,%d,%d)\n", thistask, path, e.bases[0], e.ranges[0], 0, type);
    if (QXcreate1dSpectrum(path, e.bases[0], e.ranges[0], 0, type) == -1) {
      QXspectrumErrorReport(path, report_text);
      std::printf("%s: QXspectrumErrorReport: %s %s (%x %x)\n", thistask, path, report_text, qx_debug, qx_logging);
      return false;
    }
    if (!shm_based) {
      if (trace(1)) std::printf("%s: QXwrite1dSpectrum(\"%s\")\n", thistask, path);
      // The first 16 channels, or all of a shorter spectrum.
      if (QXwrite1dSpectrum(path, e.bases[0], std::min(16, e.ranges[0]), template_spectrum, type) == -1)
        return false;
    }
    return true;
  }
  if (e.dimensions == 2) {
    if (trace(1))
      std::printf("%s: QXcreate2dSpectrum(\"%s\",%d,%d,%d,%d,%d,%d)\n", thistask, path, e.bases[0], e.ranges[0],
                  e.bases[1], e.ranges[1], 0, type);
    if (QXcreate2dSpectrum(path, e.bases[0], e.ranges[0], e.bases[1], e.ranges[1], 0, type) == -1) {
      QXspectrumErrorReport(path, report_text);
      std::printf("%s: QXspectrumErrorReport: %s %s\n", thistask, path, report_text);
      return false;
    }
    if (!shm_based) {
      if (trace(1)) std::printf("%s: QXwrite2dSpectrum(\"%s\")\n", thistask, path);
      // Two strips of zeros are written: up to 16 channels along x at the lowest y, and up to 16
      // along y at the highest x. For bases 0 and ranges 4096 by 4096 these are x 0..15 at y 0,
      // and y 0..15 at x 4095. The minimum keeps each strip inside both the spectrum and the
      // 16-value template.
      const int nx = std::min(16, e.ranges[0]);
      const int ny = std::min(16, e.ranges[1]);
      if (QXwrite2dSpectrum(path, e.bases[0], nx, e.bases[1], 1, template_spectrum, type) == -1 ||
          QXwrite2dSpectrum(path, e.bases[0] + e.ranges[0] - 1, 1, e.bases[1], ny, template_spectrum, type) == -1)
        return false;
    }
    return true;
  }
  // Reached for any dimension but 1 and 2, so a 3-D entry that spectrum_different can compare
  // cannot be created here; false makes shmhist_create_spectra stop.
  std::printf("%s: not implemented\n", thistask);
  return false;
}

// May be called with nothing mapped. Clearing the pointer makes find_area refuse instead of
// reading unmapped memory.
void unmap_user_object() {
  if (user_object != nullptr) munmap(const_cast<void*>(user_object), user_length);
  user_object = nullptr;
  user_length = 0;
}

// Maps the store's user object "/shmuser."+key of `length` bytes.
const void* connect_user(int key, size_t length) {
  const std::string name = shm::kUserPrefix + std::to_string(key);
  if (trace(1)) std::printf("Connect User shm segment %s key %d length %d\n", name.c_str(), key, static_cast<int>(length));
  // A mapping past the object's end would fault on first use.
  const shm::Attached a = shm::attach_object(name, length < sizeof(SHM_HDR_DESC) ? 0 : length, false);
  void* p = a.address;
  if (!p) {
    const bool opened = a.failure != shm::AttachFailure::kOpen;
    // An object that is too small is shown as EINVAL; the other failures show the error that the
    // attach recorded.
    const int err = a.failure == shm::AttachFailure::kTooSmall ? EINVAL : a.error;
    std::printf(opened ? "Connect_User: Unable to mmap memory %s (%s)\n"
                       : "Connect_User: Unable to connect to memory %s (%s)\n",
                name.c_str(), std::strerror(err));
    std::printf("Connect_User:  Couldn't find shared memory for %s\n", name.c_str());
    return nullptr;
  }
  if (trace(1)) std::printf("Connect User shm segment %s addr %p\n", name.c_str(), p);
  return p;
}

// Holds no data of its own: the mapping lives in file-level variables, which any further instance
// would share.
class QxSpectrumStore final : public SpectrumStore {
 public:
  int create_spectra() override;
  // Each call drops the old mapping and makes a new one, so it must come before find_area, and
  // addresses inside the earlier mapping do not survive it.
  int store_key() override { return shmhist_connect_main() == 0 ? *sw().sysShmid : -1; }
  bool find_area(const char* path, StoreArea* area) override;
};

int QxSpectrumStore::create_spectra() {
  const std::string res = resource();
  // Tested before the library is called at all, so a bad resource leaves the experiment and the
  // spectra untouched.
  if (res.empty() || res.size() > kMaxResource) {
    std::printf("%s main_postinitialise: spectrum server resource <%s> must have 1 to %d characters\n", thistask,
                res.c_str(), static_cast<int>(kMaxResource));
    return -1;
  }
  int ret = shmhist_connect_experiment();
  if (ret != 0) {
    std::printf("%s main_postinitialise: shmhist_connect_experiment ret %d\n", thistask, ret);
    return -1;
  }
  // The results of both deletions are ignored on purpose of the sequence: on a first run there may
  // be nothing to delete, and the creation steps below report real trouble.
  shmhist_delete_all();
  shmhist_delete_spectra(0);
  // Disc spectra (0) come before server spectra (1). The second pass has the last word on each
  // entry's exists flag.
  for (int mode : {0, 1}) {
    ret = shmhist_create_spectra(mode);
    if (ret != 0) {
      std::printf("%s main_postinitialise: shmhist_create_spectra(%d) ret %d\n", thistask, mode, ret);
      return -1;
    }
  }
  // Comes last because the server can lay out only the spectra it has already been told of.
  ret = shmhist_create_all();
  if (ret != 0) {
    std::printf("%s main_postinitialise: shmhist_create_all ret %d\n", thistask, ret);
    return -1;
  }
  return 0;
}

// `area` is written only when true is returned; on false the caller's values are unchanged.
bool QxSpectrumStore::find_area(const char* path, StoreArea* area) {
  if (user_object == nullptr || path == nullptr) return false;
  // Store records are looked up by the last part of the path, without resource or directory.
  const char* name = shm::last_component(path);
  SHM_SPEC_DESC r{};
  // The first placed record of the name.
  const uint32_t length = static_cast<uint32_t>(user_length);
  int i = shm::find_record(user_object, length, name, &r);
  while (i >= 0 && r.shmdesc_index != 0) i = shm::find_record(user_object, length, name, &r, i + 1);
  if (i < 0) return false;
  // The area holds the counts, behind a 512-byte lead when the server keeps
  // one for each spectrum: the counts' size tells which.
  int dim = 0, bases[3] = {}, ranges[3] = {}, layout = 0, type = 0;
  // The dimension is checked here because it bounds the loop over ranges, which has three
  // elements.
  if (QXinquireSpectrum(path, &dim, bases, ranges, &layout, &type) == -1 || dim < 1 || dim > 3) return false;
  // Computed in 64 bits. With 4-byte counts, 4096 channels take 16384 bytes: a record of 16384
  // bytes has no lead, one of 16896 has 512. A range of zero or less makes the product 0, which is
  // reported as a mismatch below.
  long long counts = plosk::spectrum::element_size(static_cast<uint32_t>(type));
  for (int d = 0; d < dim; ++d) counts *= std::max(ranges[d], 0);
  const long long lead = counts > 0 ? shm::counts_lead(r.size, static_cast<uint64_t>(counts)) : -1;
  if (lead < 0) {
    std::printf("%s: store record of %s holds %u bytes for %lld bytes of counts\n", thistask, name, r.size, counts);
    return false;
  }
  // StoreArea holds plain ints, so the area's end must fit in one; the sum is widened first so
  // that it cannot wrap.
  if (static_cast<long long>(r.shmdesc_offset) + r.size > 0x7FFFFFFFLL) return false;
  area->index = r.shmdesc_index;
  // The offset skips the lead and the size covers the counts alone, so a user of the area never
  // touches the lead.
  area->offset = static_cast<int>(r.shmdesc_offset + lead);
  area->size = static_cast<int>(counts);
  return true;
}

}  // namespace

// The object is built on the first call and lives until the process ends; callers must not delete
// it.
SpectrumStore* qx_spectrum_store() {
  static QxSpectrumStore store;
  return &store;
}

// Prints its own line at once but leaves `buffer` for the caller to print, so the announcement
// precedes the error text. The code is padded to four places and may be longer: 0x10005 appears as
// 10005.
void QXinquireError(char* buffer) {
  std::snprintf(buffer, 300, ">>>%s (%4X)\n", QXerrorMessage(QXerrno), QXerrno);
  std::printf("%s: Setup exiting due to following error ...\n", thistask);
}

// The directory comes from EXPERIMENTDIR, else from the experiment word, else from the runtime
// directory. Only that last choice sets default_case and goes on to the apparatus; an experiment
// named by the user returns once it has been dealt with.
int shmhist_connect_experiment() {
  if (trace(1)) std::printf("%s: Setting spectrum path to %s\n", thistask, spectrum_path().c_str());
  const char* env = std::getenv("EXPERIMENTDIR");
  std::string dir;
  bool default_case = false;
  // A variable that is set but empty counts as unset, here and for CAPABILITIES below.
  if (env != nullptr && *env != '\0') {
    dir = env;
  } else if (sw().experiment[0] != '\0') {
    dir = field(sw().experiment.data(), sw().experiment.size());
  } else {
    // In the runtime directory: for root /run/plosk, where nobody else can
    // plant an experiment to be handed root's capability.
    std::string why;
    const std::string run = plosk::files::runtime_directory(why);
    if (run.empty()) {
      std::printf("%s: experiment directory: %s\n", thistask, why.c_str());
      return -1;
    }
    dir = run + "/VKNeb";
    default_case = true;
  }
  if (trace(1)) std::printf("%s: Setting experiment path to %s\n", thistask, dir.c_str());
  if (QXsetExperimentPath(dir.c_str()) == -1) {
    report_error("can't set experiment path");
    return -1;
  }
  const char* caps = std::getenv("CAPABILITIES");
  if (caps == nullptr || *caps == '\0') caps = "capabilities";
  // Connecting is tried first, so an existing experiment is reused; directory and experiment are
  // made only when that fails for a reason other than being connected already.
  if (QXconnectExperiment(caps) == -1 && QXerrno != kExperimentConnected) {
    if (mkdir(dir.c_str(), 0775) != 0) {
      // printf may change errno, so it is saved and put back for perror. The failure does not end
      // the set-up, as the directory may simply exist already.
      const int err = errno;
      std::printf("Mkdir %s errno %04x ...\n", dir.c_str(), err);
      errno = err;
      std::perror("mkdir");
    }
    // Set again now that the directory has been made, before the experiment is created in it.
    if (QXsetExperimentPath(dir.c_str()) == -1) {
      report_error("can't set experiment path");
      return -1;
    }
    if (QXcreateExperiment(caps) == -1)
      std::printf("%s: \a>>> Error @%4X: can't create experiment\n", thistask, QXerrno);
    if (QXconnectExperiment(caps) == -1)
      std::printf("%s: \a>>> Error @%4X: Can't connect to experiment\n", thistask, QXerrno);
  }
  if (!default_case) return 0;

  const std::string configdir = field(sw().configdir.data(), sw().configdir.size());
  if (QXsetApparatusPath(configdir.c_str()) == -1) {
    char text[512];
    std::snprintf(text, sizeof text, "%s: \a>>> Error @%4X: can't set apparatus path %s\n", thistask, QXerrno,
                  configdir.c_str());
    report(text);
    return -1;
  }
  if (QXattachApparatus(kApparatus) == -1 && QXerrno != kApparatusAttached)
    std::printf("%s: \a>>> Error @%4X: can't attach apparatus\n", thistask, QXerrno);
  // Looks up the real user of the process; a missing password field is passed as an empty string.
  struct passwd* pw = getpwuid(getuid());
  if (pw == nullptr || QXauthorise(pw->pw_name, pw->pw_passwd != nullptr ? pw->pw_passwd : "") == -1)
    report_error("can't authorise user");
  if (QXclaimApparatus(kApparatus) == -1) report_error("can't claim apparatus");
  return 0;
}

int shmhist_delete_all() {
  // "DeleteAll" is no spectrum of the table: deleting this name is the request that makes the
  // server empty its directory.
  const std::string path = below(spectrum_path(), "DeleteAll");
  if (trace(1)) std::printf("%s: shmhist: DeleteAll: %s\n", thistask, path.c_str());
  if (QXdeleteSpectrum(path.c_str()) == -1) {
    std::printf("%s: Unable to reset pellorin %s, error %x\n", thistask, path.c_str(), QXerrno);
    std::printf("%s\n", QXerrorMessage(QXerrno));
    return -1;
  }
  return 0;
}

// The mode selects disc paths (0) or server paths. A failed deletion is just a warning, since the
// spectrum may never have existed, and the result is 0 in every case.
int shmhist_delete_spectra(int shm_based) {
  const int n = table_count();
  if (trace(1)) std::printf("%s: shmhist_delete_spectra ... nspectra=%d mode=%d\n", thistask, n, shm_based);
  for (int i = 0; i < n; ++i) {
    spectable& e = sw().table[i];
    const std::string path = path_of(e, shm_based);
    if (trace(1)) {
      std::printf("%s: shmhist_delete_spectra: name= <%s>\n", thistask, name_of(e).c_str());
      std::printf("%s: QXdeleteSpectrum(%s)\n", thistask, path.c_str());
    }
    if (QXdeleteSpectrum(path.c_str()) == -1)
      std::printf("%s: Warning: unable to delete old spectrum: %s\n", thistask, path.c_str());
    e.exists = 0;
  }
  return 0;
}

// Stops at the first entry that fails, leaving the earlier ones created and the later ones
// untouched.
int shmhist_create_spectra(int shm_based) {
  const int n = table_count();
  if (trace(1)) std::printf("%s: shmhist_create_spectra ... n=%d mode=%d\n", thistask, n, shm_based);
  for (int i = 0; i < n; ++i) {
    spectable& e = sw().table[i];
    const std::string path = path_of(e, shm_based);
    if (trace(1)) std::printf("%s: shmhist_create_spectra: name= <%s>\n", thistask, name_of(e).c_str());
    // An empty path means that server_path could not form one. The longest accepted path has 127
    // characters, which with its null fills the 128-byte buffer used there.
    if (path.empty() || path.size() >= 128) {
      std::printf("%s: shmhist_create_spectra: path of %s is too long\n", thistask, name_of(e).c_str());
      return -1;
    }
    const int different = spectrum_different(e, path.c_str());
    if (trace(3))
      std::printf("%s: shmhist_create_spectra %s ... spectrum_different = %d\n", thistask, path.c_str(), different);
    // A matching spectrum is kept together with its contents.
    if (different == 0) {
      e.exists = 1;
      continue;
    }
    // Cleared before the attempt, so that an entry whose creation fails is not left marked as
    // existing.
    e.exists = 0;
    bool ok = create_one(e, path.c_str(), shm_based != 0);
    if (ok) {
      if (trace(1)) std::printf("%s: QXwriteInformation(\"%s\",1,\"%s\")\n", thistask, path.c_str(), kInformation);
      ok = QXwriteInformation(path.c_str(), 1, kInformation) != -1;
    }
    if (!ok) {
      char text[300];
      QXinquireError(text);
      std::printf("%s: %s\n", thistask, text);
      return -1;
    }
    // A spectrum newly made on disc stays at 0; the server pass sets the flag.
    if (shm_based) e.exists = 1;
  }
  return 0;
}

int shmhist_create_all() {
  const std::string path = below(spectrum_path(), "CreateAll");
  if (trace(1)) std::printf("%s: shmhist: CreateAll %s\n", thistask, path.c_str());
  // "CreateAll" is a request too, which is why it carries no dimensions, bases or ranges.
  if (QXcreateSpectrum(path.c_str(), 0, nullptr, nullptr, 0, 0) == -1) {
    std::printf("%s: Unable to create pellorin segments, error %x\n", thistask, QXerrno);
    char text[300];
    QXinquireError(text);
    std::printf("%s: %s\n", thistask, text);
    return -1;
  }
  return 0;
}

int shmhist_connect_main() {
  // Released first, so a failure before the new mapping is recorded leaves find_area refusing
  // rather than using the old store.
  unmap_user_object();
  const int n = table_count();
  int first = 0;
  while (first < n && sw().table[first].disc_based != 0) ++first;
  // One server spectrum is enough to ask for the store's address; an empty table or one with disc
  // entries alone has none to ask about.
  if (first == n) return -1;
  const std::string path = server_path(sw().table[first]);
  int word = 0;
  if (QXinquireAddress(path.c_str(), &word) == -1) {
    char text[300];
    QXinquireError(text);
    std::fprintf(stderr, "QXinquireAddress: errno %d QXerrno %x !%s", errno, QXerrno, text);
    return -1;
  }
  if (trace(1)) std::printf("QXinquireAddress: sysShmid = @%x\n", static_cast<unsigned>(word));
  // The key is the word's top byte: shifted unsigned.
  const uint32_t uword = static_cast<uint32_t>(word);
  // A word of 0x90000000 gives key 144; shifting it as a signed int would give a negative key.
  const int key = shm::address_key(uword);
  const size_t length = shm::address_size(uword);
  *sw().sysShmid = key;
  const void* p = connect_user(key, length);
  if (p == nullptr) return -1;
  // Recorded only after the mapping succeeded, and together with its length, so that
  // unmap_user_object releases exactly what was mapped.
  user_object = p;
  user_length = length;
  std::printf("shmhist_connect_main: sysShmAddr=%p shmSpecDesc=%p\n", p,
              static_cast<const void*>(static_cast<const char*>(p) + shm::kRecordsOffset));
  SHM_HDR_DESC header;
  // Copied out instead of read through a cast pointer, which avoids any alignment or aliasing
  // assumption about the mapping.
  std::memcpy(&header, p, sizeof header);
  // Version 4.2 is 4 * 256 + 2 = 1026, so 1025 and below are refused.
  if (header.version <= 1025) {
    char text[128];
    std::snprintf(text, sizeof text, "%s: Wrong pellorin version (should be >= 4.2)\n", thistask);
    report(text);
    return -1;
  }
  return 0;
}

}  // namespace eb
