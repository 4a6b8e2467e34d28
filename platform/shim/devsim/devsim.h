// What the simulated board devices and vendor-library stand-ins share: the
// device root in front of fixed device paths, and the simulation folder
// with one scenario file (read) and one journal file (written) per device.
//
//   PLOSK_DEVICE_ROOT   a folder put in front of every absolute device path
//                       ("/dev/xvesk0" is opened as ROOT/dev/xvesk0), so
//                       that plain files stand in for register and buffer
//                       devices; unset: the paths as they are.
//   PLOSK_DEVSIM        the simulation folder: a simulated device <name>
//                       reads the lines of <name>.scenario from it at its
//                       first use and appends what it sees to
//                       <name>.journal; unset: the device's defaults and no
//                       journal.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace devsim {

// The path a program opens for the fixed device path `path`.
std::string device_path(const char* path);

// One line of a scenario file: its words, and its number for messages.
struct Line {
  int number = 0;
  std::vector<std::string> words;
};

// The lines of <folder>/<name>.scenario that hold words, without "#"
// comments; none when the folder or file is not there.
std::vector<Line> scenario(const char* name);

// A whole word as a number in C notation (decimal, 0x hexadecimal, leading
// 0 octal, optional minus); false for anything else.
bool number(const std::string& word, int64_t& value);

// A scenario line the device does not understand: one line on standard
// error naming the file and line.
void refuse(const char* name, const Line& line, const char* why);

// Appends printf-style lines to <folder>/<name>.journal, one write per line
// so that lines of several processes do not mix.  Nothing without a folder.
class Journal {
 public:
  explicit Journal(const char* name) : name_(name) {}
  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  const char* name_;
};

// Bytes as "hh hh ..." for journal lines.
std::string hex_bytes(const uint8_t* data, size_t size);

// The descriptors a simulated device hands out, each naming a `T`.
template <class T>
class Descriptors {
 public:
  explicit Descriptors(int first) : next_(first) {}
  int add(T value) {
    files_.emplace(next_, std::move(value));
    return next_++;
  }
  // The value of a descriptor; null (errno EBADF) for one not handed out.
  T* find(int fd) {
    const auto it = files_.find(fd);
    if (it != files_.end()) return &it->second;
    errno = EBADF;
    return nullptr;
  }
  void erase(int fd) { files_.erase(fd); }

 private:
  std::map<int, T> files_;
  int next_;
};

}  // namespace devsim
