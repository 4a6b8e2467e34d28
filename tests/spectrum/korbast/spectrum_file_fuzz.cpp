// Fuzz entry point of the spectrum-file header reader: the input is a
// spectrum file.  Its header is checked against the file, dumped, turned to
// this host's byte order when it is foreign (and must then still describe
// the file), and read through the disc flavour of the library: the file
// mapped, every text and the count lengths taken.  Nothing read may lie
// outside the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "korbast.h"

namespace {

using plosk::spectrum::kHeaderSize;
using plosk::spectrum::kSpectrumMagic;
using plosk::spectrum::kSpectrumMagicSwapped;
using plosk::spectrum::kUnset;

void check(bool ok) {
  if (!ok) std::abort();
}

// Every text of a native image that fits lies inside it.
void texts_inside(const std::vector<uint8_t>& image) {
  const auto* h = reinterpret_cast<const HEADER*>(image.data());
  const uint32_t* slots[] = {h->information, h->annotation, h->calibration, h->efficiency};
  const int counts[] = {32, 8, 8, 8};
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < counts[t]; ++i) {
      if (slots[t][i] == kUnset) continue;
      const uint64_t at = uint64_t{h->string.base} + slots[t][i];
      check(at + 4 <= image.size());
      uint32_t len;
      std::memcpy(&len, image.data() + at, 4);
      check(at + 4 + len <= image.size());
    }
}

// The file read through the library: mapped, every text read.
void through_the_library(const uint8_t* data, size_t size) {
  static const std::string path = plosk::fuzz::scratch_dir() + "/spectrum";
  static SAS_DESC* own = sasAllocDesc();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (!written) return;
  sasSetDesc(own);
  SAS_DESC* d = sasParsePathname(path.c_str());
  if (!d) return;
  if (HEADER* h = sasGetSpectrum(d)) {
    check(size >= kHeaderSize && h->magic == kSpectrumMagic);
    for (int type = 0; type < 4; ++type)
      for (int n = 1; n <= 32; ++n) {
        int len = 0;
        char* text = nullptr;
        if (sasReadString(path.c_str(), type, n, &len, &text) == 0 && len > 0) {
          check(text != nullptr && static_cast<size_t>(len) < size);
          volatile char last = text[len - 1];
          (void)last;
        }
      }
    sasGetCountLength(h, 1);
    sasGetCountLength(h, 2);
  }
  sasUnmapFile(d);
  sasCloseFile(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  through_the_library(data, size);
  if (size < kHeaderSize) return 0;
  std::vector<uint8_t> image(data, data + size);
  auto* h = reinterpret_cast<HEADER*>(image.data());
  if (h->magic != kSpectrumMagic && h->magic != kSpectrumMagicSwapped) return 0;
  const bool fits = korbast::header_fits(h, image.size(), nullptr);
  if (fits) {
    const std::string dump = korbast::header_dump(h);
    check(!dump.empty());
  }
  if (h->magic == kSpectrumMagicSwapped) {
    // Turned only when it fits, and still fitting afterwards.
    const bool turned = korbast::reverse_spectrum_image(image.data(), image.size());
    check(!turned || fits);
    if (!turned) return 0;
    check(h->magic == kSpectrumMagic && korbast::header_fits(h, image.size(), nullptr));
    texts_inside(image);
    // And back again.
    check(korbast::reverse_spectrum_image(image.data(), image.size()));
    check(h->magic == kSpectrumMagicSwapped);
  } else if (fits) {
    texts_inside(image);
  }
  return 0;
}
