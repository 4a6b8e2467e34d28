// Fuzz entry point of Pellorin's trust files (".rhosts.sas" in a user's
// home, "/etc/hosts.equiv", "/etc/hosts.sas"): the input is
//   flags, [cut], machine name, "\n", file
// with flags bit 0 asking for the per-user file's owner check, bit 1 making
// the file writable by its group, and bit 2 putting the file behind line
// ends so that its byte `cut` (the next input byte) lies at the first byte
// past 1 MiB.  The host is trusted only when a whole word of the file is the
// machine name, and it is whenever such a word ends well inside the first
// MiB of a file the check lets through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "users_internal.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pellorin_trust_fuzz: %s\n", what);
  std::abort();
}

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Whether a whole word of `text` is `word`: any such word at all, and one
// that ends before byte `within`.
struct Words {
  bool anywhere = false;
  bool inside = false;
};
Words find_word(const std::string& text, const std::string& word, size_t within) {
  Words w;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !blank(text[j])) ++j;
    if (j > i && j - i <= 255 && text.compare(i, j - i, word) == 0) {
      w.anywhere = true;
      if (j < within) w.inside = true;
    }
    i = j;
  }
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  size_t at = 1;
  size_t cut = 0;
  if (flags & 4) {
    if (size < 2) return 0;
    cut = data[1];
    at = 2;
  }
  const std::string rest(reinterpret_cast<const char*>(data + at), size - at);
  const size_t line_end = rest.find('\n');
  if (line_end == std::string::npos) return 0;
  const std::string machine = rest.substr(0, line_end);
  std::string text = rest.substr(line_end + 1);
  if (flags & 4) text.insert(0, kMiB - cut, '\n');

  static const std::string path = plosk::fuzz::scratch_dir() + "/hosts.sas";
  unlink(path.c_str());
  const mode_t mode = (flags & 2) ? 0664 : 0644;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write the trust file");
  if (fchmod(fd, mode) != 0) fail("cannot set the trust file's mode");
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) fail("cannot write the trust file");
    done += static_cast<size_t>(n);
  }
  close(fd);

  const bool owner_check = (flags & 1) != 0;
  const bool trusted = pellorin::users::trust_file_holds(path, machine, owner_check, geteuid());
  const bool usable = !owner_check || (mode & 022) == 0;
  // Words that end within the first MiB less a margin are always read.
  const Words w = find_word(text, machine, kMiB - 256);
  if (trusted && !(usable && w.anywhere)) fail("trusted on a word that is not the machine name");
  if (!trusted && usable && w.inside) fail("the machine name in the file, not trusted");
  return 0;
}
