// The i2c-dev calls on the device or on simulated buses (i2cdev.h).
#include "i2cdev.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "devsim.h"

namespace i2cdev {

namespace {

// Each call below looks at this anew, so a descriptor must be used under the backend that opened
// it.
Backend chosen = Backend::device;
devsim::Journal journal("i2cdev");

// One simulated chip: 256 byte registers and the pointer that reads and writes advance. The
// pointer is 8 bits wide, so after register 255 it wraps to 0 and cannot leave the array.
struct Asic {
  std::array<uint8_t, 256> registers{};
  uint8_t pointer = 0;
  bool failing_reads = false;
};

struct File {
  int bus = 0;
  std::string name;
  // -1 until an ioctl sets an address; reads and writes fail with ENXIO before that.
  int slave = -1;
};

struct Simulation {
  std::set<int> missing;
  bool named_only = false;
  // Bus 1 and address 0x21 give the key 0x121. Addresses stay below 0x80, so two buses cannot
  // share a key.
  std::map<int, Asic> asics;  // bus << 8 | address
  devsim::Descriptors<File> files{2000};
};

Simulation& sim() {
  // Built once, on the first simulated call that needs it, and kept until the process ends; the
  // scenario is not read again.
  static Simulation* s = [] {
    auto* s = new Simulation;
    for (const devsim::Line& line : devsim::scenario("i2cdev")) {
      const auto& w = line.words;
      int64_t bus = 0, a = 0, r = 0, v = 0;
      // True only for a bus of 0 to 255 and an address of 1 to 0x7F; it also fills in bus and a
      // for the branches below.
      const bool target = w.size() >= 3 && devsim::number(w[1], bus) && bus >= 0 && bus < 256 &&
                          devsim::number(w[2], a) && a > 0 && a < 0x80;
      if (w[0] == "missing" && w.size() == 2 && devsim::number(w[1], bus)) {
        s->missing.insert(static_cast<int>(bus));
      } else if (w[0] == "asic" && w.size() == 3 && target) {
        // One "asic" line turns off creation on first use for all buses. Chips made by "register"
        // or "failread" lines still answer, since they are in the map as well.
        s->named_only = true;
        s->asics[static_cast<int>(bus << 8 | a)];
      } else if (w[0] == "register" && w.size() == 5 && target && devsim::number(w[3], r) && r >= 0 && r < 256 &&
                 devsim::number(w[4], v)) {
        s->asics[static_cast<int>(bus << 8 | a)].registers[static_cast<size_t>(r)] = static_cast<uint8_t>(v);
      } else if (w[0] == "failread" && w.size() == 3 && target) {
        s->asics[static_cast<int>(bus << 8 | a)].failing_reads = true;
      } else {
        devsim::refuse("i2cdev", line, "not understood");
      }
    }
    return s;
  }();
  return *s;
}

// The ASIC a file addresses, created on first use unless only named ones
// answer; null when none answers.
Asic* addressed(Simulation& s, const File& f) {
  // Covers both a file without an address (-1) and address 0, at which no single chip answers.
  if (f.slave <= 0) return nullptr;
  const int key = f.bus << 8 | f.slave;
  const auto it = s.asics.find(key);
  if (it != s.asics.end()) return &it->second;
  if (s.named_only) return nullptr;
  return &s.asics[key];
}

File* file_of(int fd) { return sim().files.find(fd); }

}  // namespace

void select(Backend backend) { chosen = backend; }

int open(const char* path, int flags) {
  if (chosen == Backend::device) return ::open(devsim::device_path(path).c_str(), flags | O_CLOEXEC);
  Simulation& s = sim();
  int bus = -1;
  char end = 0;
  // Exactly one conversion must succeed. "/dev/i2c/3" gives 1, while "/dev/i2c/3x" also fills
  // `end`, gives 2 and is refused.
  if (std::sscanf(path, "/dev/i2c/%d%c", &bus, &end) != 1 || bus < 0 || bus > 255 || s.missing.count(bus)) {
    journal.note("open %s: failed", path);
    // Set after the note, as the journal's own file calls may change errno.
    errno = ENOENT;
    return -1;
  }
  journal.note("open %s", path);
  return s.files.add(File{bus, path, -1});
}

int ioctl(int fd, unsigned long request, unsigned long argument) {
  if (chosen == Backend::device) return ::ioctl(fd, request, argument);
  File* f = file_of(fd);
  if (f == nullptr) return -1;
  if (request != I2C_SLAVE && request != I2C_SLAVE_FORCE) {
    errno = ENOTTY;
    return -1;
  }
  const char* force = request == I2C_SLAVE_FORCE ? " force" : "";
  // Bus addresses have 7 bits. On failure the file keeps the address it had before.
  if (argument > 0x7F) {
    journal.note("slave %s 0x%lx%s: failed", f->name.c_str(), argument, force);
    errno = EINVAL;
    return -1;
  }
  f->slave = static_cast<int>(argument);
  journal.note("slave %s 0x%lx%s", f->name.c_str(), argument, force);
  return 0;
}

ssize_t write(int fd, const void* buffer, size_t size) {
  if (chosen == Backend::device) return ::write(fd, buffer, size);
  File* f = file_of(fd);
  if (f == nullptr) return -1;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const std::string text = devsim::hex_bytes(bytes, size);
  Simulation& s = sim();
  // Address 0 is the I2C general call: the write is journaled and succeeds in full, but no
  // register changes.
  if (f->slave == 0) {
    journal.note("write %s 0x0 %s", f->name.c_str(), text.c_str());
    return static_cast<ssize_t>(size);
  }
  Asic* a = addressed(s, *f);
  if (a == nullptr) {
    journal.note("write %s 0x%x %s: failed", f->name.c_str(), f->slave, text.c_str());
    errno = ENXIO;
    return -1;
  }
  journal.note("write %s 0x%x %s", f->name.c_str(), f->slave, text.c_str());
  // An empty write has no register number to take, so it must end before bytes[0] is read.
  if (size == 0) return 0;
  // The first byte selects the register and the rest fill registers from there. Writing 10 aa bb
  // (hex) stores aa in 0x10 and bb in 0x11 and leaves the pointer at 0x12, where the next read
  // starts.
  a->pointer = bytes[0];
  for (size_t i = 1; i < size; ++i) a->registers[a->pointer++] = bytes[i];
  return static_cast<ssize_t>(size);
}

ssize_t read(int fd, void* buffer, size_t size) {
  if (chosen == Backend::device) return ::read(fd, buffer, size);
  File* f = file_of(fd);
  if (f == nullptr) return -1;
  Asic* a = addressed(sim(), *f);
  if (a == nullptr || a->failing_reads) {
    journal.note("read %s 0x%x %zu: failed", f->name.c_str(), f->slave, size);
    // ENXIO when no chip answers, EIO when the chip is there but its reads are set to fail.
    errno = a == nullptr ? ENXIO : EIO;
    return -1;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  // Reading goes on from where the last read or write left the pointer. To read a chosen register,
  // the host first writes its number alone.
  for (size_t i = 0; i < size; ++i) bytes[i] = a->registers[a->pointer++];
  journal.note("read %s 0x%x %zu: %s", f->name.c_str(), f->slave, size, devsim::hex_bytes(bytes, size).c_str());
  return static_cast<ssize_t>(size);
}

int close(int fd) {
  if (chosen == Backend::device) return ::close(fd);
  File* f = file_of(fd);
  if (f == nullptr) return -1;
  // f points into the descriptor table, so its name must be used before the entry is erased.
  journal.note("close %s", f->name.c_str());
  sim().files.erase(fd);
  return 0;
}

}  // namespace i2cdev
