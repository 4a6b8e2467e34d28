#include "log_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trusted_files.h"

namespace plosk::logserver {

namespace {

std::string escape_controls(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace

std::string log_file_path(const std::string& directory, const std::tm& tm) {
  std::string pattern = directory + "/%d%b%y";
  // strftime gives 0 both for "too small" and for an empty result; the
  // pattern always yields the date, so 0 means "too small".
  std::vector<char> buf(pattern.size() + 64);
  for (;;) {
    size_t n = std::strftime(buf.data(), buf.size(), pattern.c_str(), &tm);
    if (n > 0) return n < PATH_MAX ? std::string(buf.data(), n) : std::string();
    if (buf.size() > 4 * PATH_MAX) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string format_log_line(const std::tm& tm, unsigned msgclass, unsigned severity,
                            const std::string& source, const std::string& text) {
  char hms[16];
  std::strftime(hms, sizeof hms, "%H:%M:%S", &tm);
  std::string src = escape_controls(source), txt = escape_controls(text);
  int n = std::snprintf(nullptr, 0, "%8s %2d %1d %-16s %s\n", hms, static_cast<int>(msgclass),
                        static_cast<int>(severity), src.c_str(), txt.c_str());
  std::string line(static_cast<size_t>(n), '\0');
  std::snprintf(line.data(), line.size() + 1, "%8s %2d %1d %-16s %s\n", hms,
                static_cast<int>(msgclass), static_cast<int>(severity), src.c_str(), txt.c_str());
  return line;
}

std::string directory_problem(const std::string& directory) {
  if (directory.empty()) return "no directory given";
  struct stat st;
  if (stat(directory.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  if (access(directory.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return "";
}

int append_log_line(const std::string& directory, std::time_t now, unsigned msgclass,
                    unsigned severity, const std::string& source, const std::string& text) {
  if (now == static_cast<std::time_t>(-1)) return 4;
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return 4;
  std::string path = log_file_path(directory, tm);
  if (path.empty()) return 3;
  std::string line = format_log_line(tm, msgclass, severity, source, text);
  // Never through a link, never into another user's file.
  std::string why;
  int fd = plosk::files::create_file(path.c_str(), O_WRONLY | O_APPEND, 0644, why);
  if (fd < 0) return 3;
  // One write call per line, so lines of concurrent writers never mix.
  ssize_t w;
  do w = write(fd, line.data(), line.size());
  while (w < 0 && errno == EINTR);
  close(fd);
  return w == static_cast<ssize_t>(line.size()) ? 0 : 3;
}

}  // namespace plosk::logserver
