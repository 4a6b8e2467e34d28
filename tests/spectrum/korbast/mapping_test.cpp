// Mapping when address space runs out: the least recently used user's files
// are given up and the mapping is tried again.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "korbast.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

// Maps two large spectra under an address-space limit with room for one, to check that
// sasGetSpectrum asks sasFreeLRUHook for space and tries again. EXPECT_EXIT runs each attempt in a
// child process, so the limit and the changes to other and released stay there, and the exit code
// carries the outcome back.
constexpr off_t kFileSize = 256 << 20;

SAS_DESC* other = nullptr;
int released = 0;

// Returning 0 says that space was given up, -1 that there was nothing to give. The descriptor
// being served is never unmapped.
int release_other(SAS_DESC* current) {
  if (!other || other == current || !other->ismapped) return -1;
  ++released;
  sasUnmapFile(other);
  return 0;
}

int release_nothing(SAS_DESC*) { return -1; }

// The kernel reports VmSize in kB, hence the factor 1024.
long vm_size_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7) * 1024;
  return -1;
}

std::string big_spectrum(const TempDir& dir, const char* name) {
  const std::string path = dir.file(name);
  EXPECT_EQ(run({bin_path("specfile"), "create", path, "--no-counts"}).status, 0);
  EXPECT_EQ(truncate(path.c_str(), kFileSize), 0);
  return path;
}

// Maps a, then b under an address-space limit that holds only one of them.
int map_both_under_limit(const std::string& a, const std::string& b, sasFreeLRUFn hook) {
  other = sasAllocDesc();
  sasSetDesc(other);
  if (!sasGetSpectrum(sasParsePathname(a.c_str()))) return 10;
  SAS_DESC* mine = sasAllocDesc();
  sasSetDesc(mine);
  const long now = vm_size_bytes();
  // Measured with a already mapped, this leaves 128 MiB free, too little for the 256 MiB of b.
  // Unmapping a raises the room to about 384 MiB, so the second try fits.
  struct rlimit limit = {static_cast<rlim_t>(now + kFileSize / 2), static_cast<rlim_t>(now + kFileSize / 2)};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
  sasFreeLRUHook = hook;
  HEADER* h = sasGetSpectrum(sasParsePathname(b.c_str()));
  if (!h) return strcmp(errmsg, "Cannot mmap file") == 0 ? 20 : 21;
  return released == 1 && other->ismapped == 0 && mine->ismapped == 1 ? 0 : 12;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "address-space limits do not fit sanitizer shadow memory"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

TEST(MappingDeathTest, OutOfAddressSpaceGivesUpAnotherUsersFile) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  const std::string a = big_spectrum(dir, "a"), b = big_spectrum(dir, "b");
  EXPECT_EXIT(exit(map_both_under_limit(a, b, release_other)), ::testing::ExitedWithCode(0), "");
  // Nothing to give up: the mapping fails with its text.
  EXPECT_EXIT(exit(map_both_under_limit(a, b, release_nothing)), ::testing::ExitedWithCode(20), "");
  EXPECT_EXIT(exit(map_both_under_limit(a, b, nullptr)), ::testing::ExitedWithCode(20), "");
}

}  // namespace
