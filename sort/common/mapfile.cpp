// Whole-file mapping of a file the caller has opened.
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>

#include "zqcommon.h"

extern "C" {

// Text of the last failure in mapfile or unmapfile. Success does not clear it, so it means
// something only after a -1.
char errmessage[128] = "";

int mapfile(PDESC* d) {
  d->mapping = nullptr;
  struct stat st{};
  if (fstat(d->fd, &st) != 0) {
    std::snprintf(errmessage, sizeof errmessage, "Cannot fstat file");
    return -1;
  }
  if (st.st_size <= 0) {
    std::snprintf(errmessage, sizeof errmessage, "Cannot mmap file");
    return -1;
  }
  void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, d->fd, 0);
  if (m == MAP_FAILED) {
    std::snprintf(errmessage, sizeof errmessage, "Cannot mmap file");
    return -1;
  }
  d->mapping = static_cast<char*>(m);
  return 0;
}

// The mapped length is not kept in the descriptor but asked of fstat again, so d->fd must still be
// open and the file must still have the size it was mapped with. A null mapping returns 0, so a
// repeated call does nothing.
int unmapfile(PDESC* d) {
  if (d->mapping == nullptr) return 0;
  struct stat st{};
  if (fstat(d->fd, &st) != 0) {
    std::snprintf(errmessage, sizeof errmessage, "Cannot fstat file");
    return -1;
  }
  if (st.st_size > 0 && munmap(d->mapping, static_cast<size_t>(st.st_size)) != 0) {
    std::snprintf(errmessage, sizeof errmessage, "Cannot munmap file");
    return -1;
  }
  d->mapping = nullptr;
  return 0;
}

}  // extern "C"
