// The device root, scenario files and journals of the simulated devices.
#include "devsim.h"
#include "trusted_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace devsim {

namespace {

// An empty result means there is no simulation folder; scenario() then answers no lines and
// Journal::note() writes nothing.
std::string folder_file(const char* name, const char* suffix) {
  const char* dir = std::getenv("PLOSK_DEVSIM");
  if (dir == nullptr || *dir == '\0') return {};
  return std::string(dir) + "/" + name + suffix;
}

}  // namespace

std::string device_path(const char* path) {
  // A relative path stays as it is. With the root "/tmp/r", "/dev/xvesk0" becomes
  // "/tmp/r/dev/xvesk0".
  const char* root = std::getenv("PLOSK_DEVICE_ROOT");
  if (root == nullptr || *root == '\0' || path[0] != '/') return path;
  return std::string(root) + path;
}

std::vector<Line> scenario(const char* name) {
  std::vector<Line> lines;
  const std::string file = folder_file(name, ".scenario");
  if (file.empty()) return lines;
  std::ifstream in(file);
  std::string text;
  // Blank and comment lines count too, so the number refuse() prints is the line's place in the
  // file.
  for (int n = 1; std::getline(in, text); ++n) {
    const size_t hash = text.find('#');
    if (hash != std::string::npos) text.erase(hash);
    std::istringstream words(text);
    Line line{n, {}};
    for (std::string w; words >> w;) line.words.push_back(w);
    if (!line.words.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

bool number(const std::string& word, int64_t& value) {
  if (word.empty()) return false;
  // strtoll reports overflow only through errno and leaves it alone on success, so an older error
  // must be cleared first.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(word.c_str(), &end, 0);
  if (errno != 0 || end == word.c_str() || *end != '\0') return false;
  value = v;
  return true;
}

void refuse(const char* name, const Line& line, const char* why) {
  std::fprintf(stderr, "%s.scenario line %d: %s\n", name, line.number, why);
}

void Journal::note(const char* format, ...) {
  const std::string file = folder_file(name_, ".journal");
  if (file.empty()) return;
  // Journal lines are short; a longer one is cut.
  char line[1024];
  va_list args;
  va_start(args, format);
  // The result is the length the full text would have had, not what was stored. At most 1022
  // characters fit here, so a text of 2000 is cut to 1022, the newline goes to index 1022 and 1023
  // bytes are written.
  const int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  size_t length = std::min(static_cast<size_t>(n), sizeof line - 2);
  line[length++] = '\n';
  std::string why;  // a journal that cannot be written is left out
  // The file is opened anew for each note, and O_APPEND puts each write at the current end,
  // whichever process wrote last.
  const int fd = plosk::files::create_file(file.c_str(), O_WRONLY | O_APPEND, 0644, why);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line, length);
  (void)written;
  ::close(fd);
}

std::string hex_bytes(const uint8_t* data, size_t size) {
  std::string out;
  char item[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(item, sizeof item, "%02x", data[i]);
    if (i) out += ' ';
    out += item;
  }
  return out;
}

}  // namespace devsim
