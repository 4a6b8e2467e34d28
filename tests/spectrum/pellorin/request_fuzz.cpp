// Fuzz entry point of what Pellorin does with a decoded request: a series
// of requests (tests/support/fuzz/sas_requests.h) served by Pellorin's own
// service routines on a store of this process (private namespaces, the test
// accounts).  Every input starts from an empty store and user table and
// from sasuser's folder /tmp/sasuser/data holding the spectrum files "a"
// (1-D, 1024 channels of 32 bits), "b" (2-D, 64 x 64 of 16 bits) and "f"
// (1-D floats); what the requests made (capabilities, store objects, the
// test users' files below /tmp, /var/tmp and /dev/shm) goes when it ends,
// and the process is back in its first folder with root's ids.
// Authorisations of root are left out: its files are the host's.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>


#include "disc_ops.h"
#include "korbast.h"
#include "sas_requests.h"
#include "shm_store.h"
#include "testsupport.h"
#include "users.h"
#include "users_internal.h"

namespace {

bool admit(u_int procedure, const void* argument) {
  if (procedure != SAS_AUTHORISE) return true;
  const auto* a = static_cast<const AUTH_ARG*>(argument);
  const passwd* pw = a->id != nullptr ? getpwnam(a->id) : nullptr;
  return pw == nullptr || pw->pw_uid != 0;
}

bool test_user(uid_t uid) { return uid == 2001 || uid == 2002 || uid == 65534; }

int remove_theirs(const char* path, const struct stat* st, int kind, FTW* at) {
  if (at->level > 0 && test_user(st->st_uid)) (kind == FTW_DP ? rmdir : unlink)(path);
  return 0;
}

// Removes the store's objects and every file of the test users in the
// private folders.
void clear_files() {
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "shm", 3) == 0) unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
  }
  for (const char* top : {"/tmp", "/var/tmp", "/dev/shm"}) nftw(top, remove_theirs, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// The spectrum files every input starts with, made once by specfile.
const std::string kTemplates = "/tmp/pellorin-request-fuzz";
const std::string kData = "/tmp/sasuser/data";

void make_templates() {
  std::filesystem::remove_all(kTemplates);
  std::filesystem::create_directories(kTemplates);
  const struct {
    const char* name;
    std::vector<std::string> geometry;
  } files[] = {{"a", {"--dim", "1", "--base", "0", "--range", "1024", "--type", "4"}},
               {"b", {"--dim", "2", "--base", "0,0", "--range", "64,64", "--type", "2"}},
               {"f", {"--dim", "1", "--base", "10", "--range", "100", "--type", "6"}}};
  for (const auto& f : files) {
    std::vector<std::string> args = {plosk::test::bin_path("specfile"), "create", kTemplates + "/" + f.name};
    args.insert(args.end(), f.geometry.begin(), f.geometry.end());
    const plosk::test::RunResult r = plosk::test::run(args);
    if (r.status != 0) {
      std::fprintf(stderr, "pellorin_request_fuzz: specfile failed: %s%s\n", r.out.c_str(), r.err.c_str());
      std::abort();
    }
  }
}

void lay_out_files() {
  std::filesystem::create_directories(kData);
  for (const char* d : {"/tmp/sasuser", "/tmp/sasuser/data"})
    if (chown(d, 2001, 2001) != 0) std::abort();
  for (const char* name : {"a", "b", "f"}) {
    const std::string to = kData + "/" + name;
    std::filesystem::copy_file(kTemplates + "/" + name, to, std::filesystem::copy_options::overwrite_existing);
    if (chown(to.c_str(), 2001, 2001) != 0) std::abort();
  }
}

void start_store() {
  if (initShmSystem() != 0) {
    std::fprintf(stderr, "pellorin_request_fuzz: no store (run it in private namespaces)\n");
    std::abort();
  }
}

// The folder the process started in: the server changes folders to
// resolve paths, and every input starts from this one.
int start_folder = -1;

void set_up() {
  static bool done = false;
  if (done) return;
  done = true;
  start_folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  errmsg = "Ok";
  pellorin::install_library_hooks();
  sasOpenCapFile(nullptr);
  clear_files();
  make_templates();
  start_store();
}

// Back to the state of a server just started: no users, an empty store.
void tear_down() {
  for (int i = 0; i < 255; ++i)
    if (userTable[i].flags & plosk::caps::kInUse) sasUnauthorise(&userTable[i].cap);
  pellorin::release_users();
  pellorin::become_root();
  pellorin::users::state().memory_table = USER_TABLE{};
  user = nullptr;
  pellorin::shm_detach_all();
  clear_files();
  start_store();
  if (start_folder < 0 || fchdir(start_folder) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up();
  lay_out_files();
  plosk::fuzz::sas::Hooks hooks;
  hooks.admit = admit;
  plosk::fuzz::sas::run(data, size, hooks);
  tear_down();
  // The server can always take root's ids back.
  if (geteuid() != 0 || getegid() != 0) {
    std::fprintf(stderr, "pellorin_request_fuzz: left with ids %d/%d\n", static_cast<int>(geteuid()),
                 static_cast<int>(getegid()));
    std::abort();
  }
  return 0;
}
