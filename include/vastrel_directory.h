// Directory of the memory spectrum store.
//
// The owner of a store (the Vastrel server on its UDP port, the Tcl package
// on port 0) keeps one POSIX shared-memory count object per spectrum and
// lists them in network variables of its port:
//   "VastrelBlock.<port>"        32-bit integer: number of the last block in
//                                use, -1 when there is none;
//   "VastrelLengths<b>.<port>"   block array b (b = 0 .. that number), 59
//                                NameLengthEntry records from its start, in
//                                the owner's byte order, kept sorted by name
//                                with the free records (empty name) first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plosk::vastrel {

constexpr const char* kBlockIndexName = "VastrelBlock";
constexpr const char* kBlockArrayName = "VastrelLengths";

constexpr size_t kNameSize = 64;         // name field, NUL-terminated
constexpr int kEntriesPerBlock = 59;
constexpr size_t kMaxSpectrumName = 51;  // longer names get no count object
constexpr int kServerBlocks = 1111;      // block limit of the server
constexpr int kPackageBlocks = 100;      // block limit of the Tcl package

}  // namespace plosk::vastrel

extern "C" {

// One record of a block array: a free record has an empty name and length 0.
typedef struct NameLengthEntry {
  char name[plosk::vastrel::kNameSize];
  int32_t length;  // bytes of the count object
} NameLengthEntry;

}  // extern "C"

static_assert(sizeof(NameLengthEntry) == 68);
static_assert(offsetof(NameLengthEntry, name) == 0);
static_assert(offsetof(NameLengthEntry, length) == 64);

namespace plosk::vastrel {
constexpr size_t kBlockBytes = kEntriesPerBlock * sizeof(NameLengthEntry);
static_assert(kBlockBytes == 4012);
}  // namespace plosk::vastrel
