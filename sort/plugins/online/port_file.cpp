// The port file ".port.cf": the data link's TCP port, the first decimal
// number on the file's first line (after any white space).  Nothing else
// in the file is looked at.
#include <cstdio>
#include <cstring>

#include "glint_transport.h"

extern "C" {

int Tcp_Port = 10305;

int port_file_read(const char* path) {
  constexpr int kDefault = 10305;
  if (path == nullptr || path[0] == '\0') return kDefault;
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return kDefault;
  char line[256];
  const bool got = std::fgets(line, 255, f) != nullptr;  // at most 254 characters
  std::fclose(f);
  if (!got) return kDefault;
  if (char* nl = std::strchr(line, '\n')) *nl = '\0';
  int port = 0;
  if (std::sscanf(line, "%d", &port) != 1) return kDefault;
  return port;
}

}  // extern "C"
