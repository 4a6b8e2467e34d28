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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "server_shell.h"
#include "shm_store.h"
#include "users_internal.h"

using namespace pellorin::users;

namespace pellorin::users {

bool trust_file_holds(const std::string& path, const std::string& word, bool owner_check, uid_t owner) {
  // Read in pieces up to this much: a word that runs past it is cut, and a
  // cut word is no word of the file.
  constexpr size_t kMaxRead = size_t{1} << 20;
  constexpr size_t kMaxWord = 255;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (usable && owner_check) usable = (st.st_uid == owner || st.st_uid == 0) && (st.st_mode & 022) == 0;
  bool found = false;
  if (usable) {
    std::string current;  // the word being read, while it is no longer than kMaxWord
    bool too_long = false;
    auto word_ends = [&] {
      if (!too_long && !current.empty() && current == word) found = true;
      current.clear();
      too_long = false;
    };
    char buf[4096];
    size_t total = 0;
    bool last_word_ends = false;  // the file was read to its end, or a blank follows
    while (!found && total < kMaxRead) {
      const ssize_t n = read(fd, buf, std::min(sizeof buf, kMaxRead - total));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        last_word_ends = n == 0;
        break;
      }
      total += static_cast<size_t>(n);
      for (ssize_t k = 0; k < n && !found; ++k) {
        if (isspace(static_cast<unsigned char>(buf[k]))) {
          word_ends();
        } else if (current.size() < kMaxWord && !too_long) {
          current += buf[k];
        } else {
          too_long = true;
        }
      }
    }
    // The last word counts only when the file ends after it, or a blank
    // follows it.
    if (!found && !last_word_ends && total >= kMaxRead) {
      char next = 0;
      const ssize_t n = read(fd, &next, 1);
      last_word_ends = n == 0 || (n == 1 && isspace(static_cast<unsigned char>(next)));
    }
    if (!found && last_word_ends) word_ends();
  }
  close(fd);
  return found;
}

}  // namespace pellorin::users

namespace {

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

// A Unix credential is believed only when it is the sender's own.  From
// this host: the user owning the sending socket is the uid it names, or
// root (who may act as any user).  From another host: it comes from a
// reserved port, which only root there may send from (as NFS's `secure`).
bool credential_is_senders(uid_t named) {
  const plosk::server::Peer* peer = plosk::server::current_peer();
  if (!peer || peer->length == 0) return false;
  bool own;
  if (peer->local)
    own = peer->uid == 0 || (peer->uid >= 0 && static_cast<uid_t>(peer->uid) == named);
  else
    own = peer->port() < IPPORT_RESERVED;
  if (!own && (sasDebug & SAS_DEBUG_USERS)) {
    if (peer->local)
      sasDebugMessage("SpectrumServer: credential of uid %u from %s port %u is not the sender's own\n",
                      static_cast<unsigned>(named), peer->text().c_str(), static_cast<unsigned>(peer->port()));
    else
      sasDebugMessage("SpectrumServer: credential of uid %u from %s port %u: not a reserved port\n",
                      static_cast<unsigned>(named), peer->text().c_str(), static_cast<unsigned>(peer->port()));
  }
  return own;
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
  if (!credential_is_senders(static_cast<uid_t>(cred->aup_uid))) return -1;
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
    if (trust_file_holds(file, machine, per_user, owner)) {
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
