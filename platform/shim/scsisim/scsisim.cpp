/*
 * Puts a simulated SCSI target in front of the simulated tape drives. Opening a drive reads its
 * prepared answers and files them under the new descriptor; ioctl looks the descriptor up and
 * either answers the request here or hands it on to the tapedev layer. Both pass-through forms go
 * through execute, which asks the tape layer for the drive's present state and builds data and
 * sense, and then deliver the result in their own layout. Without a simulation folder no target is
 * recorded, so the calls go straight to tapedev.
 */
#include "scsisim.h"

#include <fcntl.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tapedev.h"
#include "tapesim.h"
#include "trusted_files.h"

namespace scsisim {

namespace {

constexpr int kDefaultSgVersion = 30536;

// What the target answers for one drive, from its NAME.scsi file.
struct Target {
  std::string folder, name;
  bool injected = false;
  // The ascq holds the additional sense code in its high byte and the qualifier in its low one:
  // 0x0400 is 04 00.
  unsigned key = 0, ascq = 0;
  int sg_version = kDefaultSgVersion;
  int open_error = 0;
  int inquiry_length = 56;
  int sense_length = 29;
  // Belongs to the descriptor, so a density set through one open is back to 0 at the next.
  int density = 0;
};

struct State {
  std::mutex lock;
  // The lock guards the map, not the targets in it. Map entries stay in place while others come
  // and go, so a pointer to one holds until its own descriptor is closed.
  std::map<int, Target> open;  // simulated descriptors
};

State& state() {
  static State s;
  return s;
}

// Gives 0 for a name not in the table, which read_target takes as a line it does not understand.
int errno_of(const std::string& name) {
  static const std::pair<const char*, int> known[] = {
      {"EIO", EIO}, {"EACCES", EACCES}, {"EBUSY", EBUSY}, {"ENOENT", ENOENT}, {"ENXIO", ENXIO}, {"EROFS", EROFS}};
  for (auto& [n, e] : known)
    if (name == n) return e;
  return 0;
}

// Without a file the loop ends at once and the defaults stand. An item that lacks its words falls
// through to the message at the end.
void read_target(Target& t) {
  std::ifstream in(t.folder + "/" + t.name + ".scsi");
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string item, a, b;
    if (!(words >> item)) continue;
    if (item == "sense" && (words >> a >> b)) {
      t.injected = true;
      // Key and code are hex and cut to their field widths: "sense 3 1100" gives key 3, code 0x11,
      // qualifier 0x00.
      t.key = static_cast<unsigned>(std::stoul(a, nullptr, 16)) & 0x0Fu;
      t.ascq = static_cast<unsigned>(std::stoul(b, nullptr, 16)) & 0xFFFFu;
    } else if (item == "sgversion" && (words >> a)) {
      t.sg_version = std::stoi(a);
    } else if (item == "openerror" && (words >> a) && errno_of(a) != 0) {
      t.open_error = errno_of(a);
    } else if (item == "inquirylength" && (words >> a)) {
      // The answer stores this length less 5 in one byte, so below 5 it would wrap; the default 56
      // is stored as 51.
      t.inquiry_length = std::clamp(std::stoi(a), 5, 255);
    } else if (item == "senselength" && (words >> a)) {
      // Likewise stored less 8 in one byte, hence the lower bound of 8.
      t.sense_length = std::clamp(std::stoi(a), 8, 255);
    } else {
      std::fprintf(stderr, "scsisim: %s.scsi: line not understood: %s\n", t.name.c_str(), line.c_str());
    }
  }
}

void note(const Target& t, const char* format, ...) __attribute__((format(printf, 2, 3)));
void note(const Target& t, const char* format, ...) {
  char line[128];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had. For 300 characters n becomes 126,
  // the last index it may have filled with its terminator, and the newline goes there.
  n = std::clamp(n, 0, static_cast<int>(sizeof line) - 2);
  line[n++] = '\n';
  std::string why;  // a journal that cannot be written is left out
  const int fd = plosk::files::create_file(tapesim::journal_path(t.folder, t.name).c_str(), O_WRONLY | O_APPEND, 0644, why);
  if (fd < 0) return;
  // The line goes out in a single appending write, so it lands after whatever the drive itself has
  // journalled.
  [[maybe_unused]] ssize_t w = ::write(fd, line, static_cast<size_t>(n));
  ::close(fd);
}

// The result may point into other, which must hold 16 bytes and outlive the use of the name.
const char* command_name(unsigned char op, char* other) {
  switch (op) {
    case 0x00: return "test unit ready";
    case 0x03: return "request sense";
    case 0x12: return "inquiry";
    case 0x1A: return "mode sense";
    default: std::snprintf(other, 16, "opcode %02X", op); return other;
  }
}

// Fills from the last byte backwards, most significant byte first: 345 in 4 bytes becomes 00 00 01
// 59.
void put_be(unsigned char* p, int bytes, unsigned long v) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xFF);
}

// The sense the target reports: injected, "not ready" off line, or none.
std::vector<unsigned char> sense_data(const Target& t, bool online, unsigned key, unsigned ascq) {
  // At least 29 bytes whatever length is declared, because the fixed fields below reach index 28.
  std::vector<unsigned char> s(static_cast<size_t>(std::max(t.sense_length, 29)), 0);
  if (t.injected) {
    // Injected sense replaces even the illegal-request sense of an unknown command.
    key = t.key;
    ascq = t.ascq;
  } else if (!online && key == 0) {
    // Applies just when the caller brings no key, so an unknown command off line still reports key
    // 5.
    key = 2;
    ascq = 0x0400;
  }
  s[0] = 0xF0;  // valid, current error
  s[2] = static_cast<unsigned char>(key);
  // Counts the bytes after the first eight: 29 gives 21.
  s[7] = static_cast<unsigned char>(t.sense_length - 8);
  s[12] = static_cast<unsigned char>(ascq >> 8);
  s[13] = static_cast<unsigned char>(ascq & 0xFF);
  put_be(&s[19], 2, 12);         // tape motion hours
  put_be(&s[21], 4, 345);        // power-on hours
  put_be(&s[25], 4, 10000000);   // remaining, in units of 4 KiB
  return s;
}

// A code or qualifier counts even with key 0.
bool has_sense(const std::vector<unsigned char>& s) { return (s[2] & 0x0F) != 0 || s[12] != 0 || s[13] != 0; }

// The answer of one command: its data (from the device), the sense, and
// whether it ends with a check condition.
struct Answer {
  std::vector<unsigned char> data;
  std::vector<unsigned char> sense;
  // Set for an unknown opcode only. The legacy call also turns reportable sense into a check
  // condition; sg_io goes by this flag alone.
  bool check = false;
};

Answer execute(const Target& t, int fd, const unsigned char* cdb) {
  // Zeroed first, so if the status request fails the drive counts as off line and not write
  // protected.
  mtget g{};
  const bool online = tapedev::ioctl(fd, MTIOCGET, &g) == 0 && GMT_ONLINE(g.mt_gstat);
  const bool prot = GMT_WR_PROT(g.mt_gstat);
  Answer a;
  switch (cdb[0]) {
    case 0x00: a.sense = sense_data(t, online, 0, 0); break;
    // Here the sense is the data; a.sense stays empty, which legacy has to allow for before
    // looking into it.
    case 0x03: a.data = sense_data(t, online, 0, 0); break;
    case 0x12: {
      a.data.assign(static_cast<size_t>(std::max(t.inquiry_length, 56)), 0);
      a.data[0] = 0x01;  // connected sequential-access device
      a.data[1] = 0x80;  // removable medium
      a.data[2] = 0x02;
      a.data[3] = 0x02;
      a.data[4] = static_cast<unsigned char>(t.inquiry_length - 5);
      std::memcpy(&a.data[8], "PLOSK   ", 8);
      std::memcpy(&a.data[16], "TAPESIM         ", 16);
      std::memcpy(&a.data[32], "0001", 4);
      a.sense = sense_data(t, online, 0, 0);
      break;
    }
    case 0x1A:
      // A 4 byte header and one 8 byte block descriptor. The first byte leaves itself out of the
      // length, hence 11 for 12 bytes.
      a.data.assign(12, 0);
      a.data[0] = 11;
      a.data[2] = static_cast<unsigned char>(0x10 | (prot ? 0x80 : 0));
      a.data[3] = 8;
      a.data[4] = static_cast<unsigned char>(t.density);
      a.sense = sense_data(t, online, 0, 0);
      break;
    default:
      a.sense = sense_data(t, online, 5, 0x2000);
      a.check = true;
      break;
  }
  return a;
}

int sg_io(Target& t, int fd, sg_io_hdr_t& h) {
  if (h.interface_id != 'S' || h.cmdp == nullptr || h.cmd_len < 6) return errno = EINVAL, -1;
  char other[16];
  note(t, "sg_io %s", command_name(h.cmdp[0], other));
  Answer a = execute(t, fd, h.cmdp);
  // The result fields are reset to "good" before the outcome is known, so a header used again
  // carries nothing over.
  h.status = 0;
  h.masked_status = 0;
  h.host_status = 0;
  h.driver_status = 0;
  h.info = 0;
  h.sb_len_wr = 0;
  h.resid = 0;
  if (a.check) {
    h.status = 0x02;
    h.masked_status = 0x01;
    h.driver_status = 0x08;  // sense available
    h.info = SG_INFO_CHECK;
    // Cut to the caller's sense buffer: with mx_sb_len 16, 16 of the 29 bytes are copied. The
    // ioctl itself still returns 0; the caller learns of the check condition from the status
    // fields.
    const size_t n = std::min<size_t>(a.sense.size(), h.mx_sb_len);
    if (h.sbp && n) std::memcpy(h.sbp, a.sense.data(), n);
    h.sb_len_wr = static_cast<unsigned char>(n);
    return 0;
  }
  if (h.dxfer_direction == SG_DXFER_FROM_DEV && h.dxferp) {
    // Never more than the caller declared.
    const size_t n = std::min<size_t>(a.data.size(), h.dxfer_len);
    std::memcpy(h.dxferp, a.data.data(), n);
    // A 56 byte INQUIRY answer to a 96 byte request leaves a residue of 40.
    h.resid = static_cast<int>(h.dxfer_len - n);
  }
  return 0;
}

// The legacy request: two words (lengths of the data to and from the
// device), then the CDB and data; the answer or the sense overwrite it.
int legacy(Target& t, int fd, unsigned char* request) {
  unsigned out_length = 0;
  std::memcpy(&out_length, request + 4, 4);
  const unsigned char* cdb = request + 8;
  char other[16];
  note(t, "legacy %s", command_name(cdb[0], other));
  unsigned char op[16];
  // The answer is written over the CDB, so the command is run and tested on a copy. All 16 bytes
  // are copied whatever the command, so the request must extend at least 24 bytes.
  std::memcpy(op, cdb, sizeof op);
  Answer a = execute(t, fd, op);
  if (op[0] != 0x03 && (a.check || (a.sense.size() > 0 && has_sense(a.sense)))) {
    std::memcpy(request + 8, a.sense.data(), std::min<size_t>(a.sense.size(), out_length));
    return 0x08000002;  // driver byte: sense; status: check condition
  }
  std::memcpy(request + 8, a.data.data(), std::min<size_t>(a.data.size(), out_length));
  return 0;
}

}  // namespace

int open(const char* path, int flags) {
  const char* folder = tapedev::simulation_folder();
  if (folder == nullptr) return tapedev::open(path, flags);
  Target t;
  t.folder = folder;
  t.name = tapesim::drive_name(path);
  read_target(t);
  // Decided before the tape layer is called, so an injected failure leaves the drive unopened.
  if (t.open_error != 0) {
    note(t, "open %s: failed %s", (flags & O_ACCMODE) == O_RDONLY ? "ro" : "rw", strerrorname_np(t.open_error));
    errno = t.open_error;
    return -1;
  }
  const int fd = tapedev::open(path, flags);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> hold(state().lock);
  state().open[fd] = t;
  return fd;
}

ssize_t read(int fd, void* buffer, size_t size) { return tapedev::read(fd, buffer, size); }
ssize_t write(int fd, const void* data, size_t size) { return tapedev::write(fd, data, size); }

int ioctl(int fd, unsigned long request, void* argument) {
  Target* t = nullptr;
  {
    // Held for the lookup only, not while the request is answered.
    std::lock_guard<std::mutex> hold(state().lock);
    auto it = state().open.find(fd);
    if (it != state().open.end()) t = &it->second;
  }
  if (t == nullptr) return tapedev::ioctl(fd, request, argument);
  switch (request) {
    case SG_GET_VERSION_NUM:
      note(*t, "sg version %d", t->sg_version);
      *static_cast<int*>(argument) = t->sg_version;
      return 0;
    case SG_IO:
      // A version number below 30000 means an SG driver before version 3, without SG_IO; callers
      // then have the legacy request left.
      if (t->sg_version < 30000) return errno = EINVAL, -1;
      return sg_io(*t, fd, *static_cast<sg_io_hdr_t*>(argument));
    case SCSI_IOCTL_SEND_COMMAND: return legacy(*t, fd, static_cast<unsigned char*>(argument));
    case MTIOCTOP: {
      const mtop* op = static_cast<const mtop*>(argument);
      // Caught here because the simulated drive refuses this operation with EINVAL; the other tape
      // operations go on to it.
      if (op->mt_op == MTSETDENSITY) {
        t->density = op->mt_count;
        note(*t, "setdensity %d", op->mt_count);
        return 0;
      }
      return tapedev::ioctl(fd, request, argument);
    }
    default: return tapedev::ioctl(fd, request, argument);
  }
}

int close(int fd) {
  {
    std::lock_guard<std::mutex> hold(state().lock);
    // Erasing a descriptor that has no target does nothing, so system descriptors take the same
    // path.
    state().open.erase(fd);
  }
  return tapedev::close(fd);
}

}  // namespace scsisim
