// The header dump (debug bit 0x8000 of the servers, and the spectrum-file
// tool) and the byte reversal of whole spectrum images.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korbast.h"

using plosk::spectrum::kSpectrumMagic;
using plosk::spectrum::kSpectrumMagicSwapped;
using plosk::spectrum::kUnset;

namespace {

void add(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& out, const char* format, ...) {
  char line[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  out += line;
}

void add_word(std::string& out, const char* label, uint32_t value) {
  if (value == kUnset)
    add(out, "%s%s\n", label, "UNUSED");
  else
    add(out, "%s%u\n", label, value);
}

}  // namespace

namespace korbast {

std::string header_dump(const HEADER* h) {
  std::string out;
  if (!h || h->magic != kSpectrumMagic) {
    out = "Not a spectrum (magic number incorrect)\n";
    return out;
  }
  add(out, "Magic number:\t%u\n", h->magic);
  add(out, "Version:\t%u\n", h->version);
  add(out, "Name:\t%.32s\n", h->name);
  add(out, "Dimension:\t%u\n", h->dimension);
  add(out, "Creation:\t%.20s\n", h->creation);
  add(out, "Modification:\t%.20s\n", h->modification);
  auto numbered = [&out](const char* label, const uint32_t* values, int n) {
    for (int i = 0; i < n; ++i)
      if (values[i] != kUnset) add(out, "%s %d:\t%u\n", label, i + 1, values[i]);
  };
  numbered("Base", h->base, 8);
  numbered("Range", h->range, 8);
  numbered("Information", h->information, 32);
  numbered("Annotation", h->annotation, 8);
  numbered("Calibration", h->calibration, 8);
  numbered("Efficiency", h->efficiency, 8);
  out += "All other bases, ranges and strings are unused (-1)\n";
  for (int a = 0; a < 2; ++a) {
    const DAD& d = h->array[a];
    add(out, "Array %d:\n", a + 1);
    add_word(out, "\tlayout:\t\t", d.layout);
    add_word(out, "\ttype:\t\t", d.type);
    add_word(out, "\treserved 0:\t", d.reserved[0]);
    add_word(out, "\treserved 1:\t", d.reserved[1]);
    add_word(out, "\tpointer:\t", d.pointer);
  }
  const SPACE* spaces[2] = {&h->string, &h->count};
  const char* names[2] = {"String space: \n", "Count space: \n"};
  for (int s = 0; s < 2; ++s) {
    out += names[s];
    add_word(out, "\tbase:\t", spaces[s]->base);
    add_word(out, "\tfree:\t", spaces[s]->free);
    add_word(out, "\ttop:\t", spaces[s]->top);
  }
  return out;
}

bool reverse_spectrum_image(uint8_t* image, uint64_t size) {
  if (!image || size < plosk::spectrum::kHeaderSize) return false;
  auto* h = reinterpret_cast<HEADER*>(image);
  if (h->magic != kSpectrumMagic && h->magic != kSpectrumMagicSwapped) return false;
  if (!header_fits(h, size, nullptr)) return false;

  // Everything is located through the header before its words are turned.
  // Slots may share a chunk: each chunk's length word is turned once.  A
  // chunk reaching into the next one cannot be turned soundly (the second
  // length word lies in the first text).
  const uint32_t sbase = hget(h, h->string.base);
  // Counts and texts sharing bytes (the count space reaching into the string
  // space or the other way) would have those bytes turned twice.
  const uint32_t cbase = hget(h, h->count.base);
  if (sbase != kUnset && cbase != kUnset) {
    const uint64_t send = uint64_t{sbase} + hget(h, h->string.top) + 1;
    const uint64_t cend = uint64_t{cbase} + hget(h, h->count.top) + 1;
    if (sbase < cend && cbase < send) return false;
  }
  const uint32_t* slots[] = {h->information, h->annotation, h->calibration, h->efficiency};
  const int counts[] = {32, 8, 8, 8};
  std::vector<uint32_t> chunks;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < counts[t]; ++i) {
      const uint32_t slot = hget(h, slots[t][i]);
      if (slot != kUnset) chunks.push_back(slot);
    }
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  for (size_t k = 0; k + 1 < chunks.size(); ++k) {
    const uint32_t len = load_word(h, image + sbase + chunks[k]);
    if (uint64_t{chunks[k]} + 4 + len > chunks[k + 1]) return false;
  }
  for (const uint32_t slot : chunks) {
    uint8_t* p = image + sbase + slot;
    uint32_t v;
    memcpy(&v, p, 4);
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
  }
  if (cbase != kUnset) {
    const uint64_t cend = uint64_t{cbase} + hget(h, h->count.top) + 1;
    for (int a = 0; a < 2; ++a) {
      const uint32_t ptr = hget(h, h->array[a].pointer);
      const uint32_t type = hget(h, h->array[a].type);
      if (ptr == kUnset || type > 6 || sasTypeSize[type] == 1) continue;
      const int element = sasTypeSize[type];
      // The counts of the array reach to array 2 or the end of the space.
      uint64_t end = cend;
      const uint32_t other = hget(h, h->array[1 - a].pointer);
      if (other != kUnset && other > ptr) end = uint64_t{cbase} + other;
      for (uint64_t off = uint64_t{cbase} + ptr; off + element <= end; off += element) {
        uint8_t* p = image + off;
        if (element == 2) {
          std::swap(p[0], p[1]);
        } else {
          std::swap(p[0], p[3]);
          std::swap(p[1], p[2]);
        }
      }
    }
  }
  // Every 32-bit header word except the three texts and the padding.
  auto* words = reinterpret_cast<uint32_t*>(image);
  for (size_t i = 0; i < offsetof(HEADER, unused) / 4; ++i) {
    const size_t off = i * 4;
    if (off >= offsetof(HEADER, name) && off < offsetof(HEADER, dimension)) continue;
    if (off >= offsetof(HEADER, creation) && off < offsetof(HEADER, base)) continue;
    words[i] = __builtin_bswap32(words[i]);
  }
  // What was turned must still describe the image.
  return header_fits(h, size, nullptr);
}

}  // namespace korbast

extern "C" void sas_dump_spectrum(const HEADER* header) {
  const std::string text = korbast::header_dump(header);
  fputs(text.c_str(), stdout);
  fflush(stdout);
}
