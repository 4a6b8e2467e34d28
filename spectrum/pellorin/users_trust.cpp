// The trust of a caller's host: the trust files and the host's addresses.
#include "users.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "shm_store.h"
#include "users_internal.h"

using namespace pellorin::users;

namespace {

// True when `word` stands alone in the whitespace-separated words of the file.
bool file_holds_word(const std::string& path, const std::string& word, bool owner_check, uid_t owner) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (usable && owner_check) usable = (st.st_uid == owner || st.st_uid == 0) && (st.st_mode & 022) == 0;
  std::string text;
  if (usable) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!usable) return false;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i && j - i <= 255 && text.compare(i, j - i, word) == 0) return true;
    i = j;
  }
  return false;
}

// True when the address is one of the named host's addresses.
bool host_has_address(const char* host, const struct sockaddr_in* from) {
  if (!from || from->sin_family != AF_INET) return false;
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
  bool found = false;
  for (struct addrinfo* a = res; a && !found; a = a->ai_next) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(a->ai_addr);
    found = in->sin_addr.s_addr == from->sin_addr.s_addr;
  }
  freeaddrinfo(res);
  return found;
}

}  // namespace

extern "C" {

int sasCheckMachine(struct svc_req* request) {
  if (!request || request->rq_proc != 1) return -1;
  if (request->rq_cred.oa_flavor == AUTH_NONE) {
    if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("SpectrumServer: Null authentication\n");
    return -1;
  }
  if (request->rq_cred.oa_flavor != AUTH_UNIX || !request->rq_clntcred) return -1;
  if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("SpectrumServer: Unix authentication\n");
  auto* cred = static_cast<struct authunix_parms*>(request->rq_clntcred);
  const char* machine = cred->aup_machname ? cred->aup_machname : "";
  const struct netbuf* from = svc_getrpccaller(request->rq_xprt);
  const auto* from_in = from && from->buf && from->len >= sizeof(struct sockaddr_in)
                            ? static_cast<const struct sockaddr_in*>(from->buf)
                            : nullptr;
  if (!host_has_address(machine, from_in)) return -1;
  // The trust files are read as root, whoever the previous request was.
  pellorin::become_root();
  struct passwd* pw = getpwuid(static_cast<uid_t>(cred->aup_uid));
  std::string home = pw && pw->pw_dir ? pw->pw_dir : "";
  const uid_t owner = pw ? pw->pw_uid : 0;
  char local[33] = {0};
  gethostname(local, 32);
  if (sasDebug & SAS_DEBUG_USERS) sasDebugMessage("SpectrumServer: Remote system %s Local %s\n", machine, local);
  if (strcmp(machine, local) == 0) return 0;
  std::vector<std::pair<std::string, bool>> files;
  if (pw) files.emplace_back(home + "/" + ".rhosts.sas", true);
  files.emplace_back("/etc/hosts.equiv", false);
  files.emplace_back("/etc/hosts.sas", false);
  for (const auto& [file, per_user] : files) {
    if (file_holds_word(file, machine, per_user, owner)) {
      if (sasDebug & SAS_DEBUG_USERS)
        sasDebugMessage("SpectrumServer: Remote system %s found in file %s.\n", machine, file.c_str());
      return 0;
    }
  }
  if (sasDebug & SAS_DEBUG_USERS)
    sasDebugMessage("SpectrumServer: Remote system %s not found in hosts files.\n", machine);
  return -1;
}

}  // extern "C"
