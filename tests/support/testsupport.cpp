/*
 * Runs programs for tests and prepares their surroundings: paths into the build, scratch
 * directories, planted files, a replaced /etc/hosts and port checks. run() feeds and drains a
 * child until it ends and returns its outputs, while Background leaves one running with its output
 * in files and stops it when destroyed. Both build argv and environment with the same helpers and
 * report the child's end through decode_status. After starting a server, a test waits with
 * wait_udp_bound or wait_tcp_listening before talking to it, since a spawned process need not have
 * bound its port yet.
 */
#include "testsupport.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace plosk::test {
namespace {

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The pointers lead into the strings of `v`, so `v` must outlive the result and stay unchanged;
// callers keep the environment list in a named local for that reason. The closing null ends the
// array for posix_spawn.
std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Each entry of `extra` must contain '='. The comparison includes that sign, so "PATH=/x" replaces
// PATH but leaves PATHEXT alone.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    bool replaced = false;
    for (auto& x : extra) {
      auto eq = x.find('=');
      if (s.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(s);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137. An ended child thus gives 0 or
// more, which leaves -1 free to mean "not ended in time" in Background::stop.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

// The build's own directories are compiled in; the environment can point
// elsewhere (an installed tree).
std::string bin_path(const std::string& name) { return env_or("PLOSK_BIN", PLOSK_BIN_DIR) + "/" + name; }
std::string lib_path(const std::string& name) { return env_or("PLOSK_LIB", PLOSK_LIB_DIR) + "/" + name; }
std::string source_path(const std::string& rel) { return env_or("PLOSK_SOURCE", PLOSK_SOURCE_DIR) + "/" + rel; }

// Also false when `dir` cannot be examined, for instance because it does not exist.
bool on_tmpfs(const std::string& dir) {
  struct statfs fs;
  return statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// A child that outlasts `timeout` is killed, and the output read so far is still returned. A
// program that cannot be started gives status 127 with the reason in err rather than an exception;
// only a failed pipe throws.
RunResult run(const std::vector<std::string>& argv, const std::string& input,
              std::chrono::milliseconds timeout, const std::vector<std::string>& extra_env) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child, while the dup2 copies on 0, 1 and 2
  // lose the flag and survive. A child holding the write end of its own stdin would never see end
  // of input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto args = cstrings(argv);
  auto envs = environment_with(extra_env);
  auto envp = cstrings(envs);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // With the child's ends still open here, out and err would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.status = 127;
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  // A write then takes what fits and returns. A blocking one could deadlock with a child that is
  // itself stuck on a full output pipe.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) { close(in[1]); in[1] = -1; }
  auto end = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  // Holds for the whole process from here on: writing to a child that has closed its stdin fails
  // with EPIPE, handled below, instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  while (out_open || err_open) {
    pollfd p[3];
    int n = 0;
    if (out_open) p[n++] = {out[0], POLLIN, 0};
    if (err_open) p[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // After an interrupted poll every revents is still the 0 set above, so the pass does nothing
    // and the time left is computed anew.
    if (poll(p, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!p[i].revents) continue;
      if (p[i].fd == in[1]) {
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing gives the child its end of input. A failed write only ends the feeding; the
        // outputs are still read.
        if (w < 0 || written == input.size()) { close(in[1]); in[1] = -1; }
        continue;
      }
      char buf[65536];
      ssize_t k = read(p[i].fd, buf, sizeof buf);
      if (k <= 0) {
        if (p[i].fd == out[0]) out_open = false; else err_open = false;
      } else {
        (p[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(k));
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  r.status = decode_status(st);
  return r;
}

// The logs are named after the program: "/b/Pellorin" with logdir "/w" writes /w/Pellorin.out and
// /w/Pellorin.err. Both are truncated at each start, so two instances of one program need
// different directories.
Background::Background(const std::vector<std::string>& argv, const std::string& logdir,
                       const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string base = logdir.empty() ? "" : logdir + "/" + std::filesystem::path(argv[0]).filename().string();
  out_path_ = logdir.empty() ? "/dev/null" : base + ".out";
  err_path_ = logdir.empty() ? "/dev/null" : base + ".err";
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto args = cstrings(argv);
  auto envs = environment_with(extra_env);
  auto envp = cstrings(envs);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

// SIGKILL follows only if SIGTERM has not ended the child within five seconds.
Background::~Background() {
  if (pid_ > 0 && stop(SIGTERM, std::chrono::seconds(5)) < 0) stop(SIGKILL, std::chrono::seconds(5));
}

// Also reaps: the call that finds the child ended stores its status for stop() to return.
bool Background::running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t w = waitpid(pid_, &st, WNOHANG);
  if (w == pid_) {
    status_ = decode_status(st);
    // Once reaped, the number may belong to another process, so it must not be signalled again.
    pid_ = -1;
    return false;
  }
  return true;
}

// Returns the stored status at once if the child was already reaped. The guard matters because
// kill(-1, sig) would signal every process the caller may reach. On a timeout the child is still
// tracked, so a stronger signal can follow.
int Background::stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  kill(pid_, sig);
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (!running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

std::string Background::out() const { return out_path_ == "/dev/null" ? "" : read_file(out_path_); }
std::string Background::err() const { return err_path_ == "/dev/null" ? "" : read_file(err_path_); }

// A UDP socket of this network namespace is bound to `port` (any address,
// IPv4 or IPv6): the local address column of /proc/net/udp{,6} ends in
// ":<port in hex>".
static bool udp_port_bound(int port) {
  char want[8];
  // Port 10235 gives ":27FB"; the kernel prints the port as four upper-case hex digits.
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
  }
  return false;
}

static bool port_in_use(int type, int port) {
  // UDP from the kernel's socket tables: a probe that bound the port itself
  // would, for that moment, make the server's own bind fail.
  if (type == SOCK_DGRAM) return udp_port_bound(port);
  int s = socket(AF_INET, type, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool busy = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return busy;
}

bool wait_udp_bound(int port, std::chrono::milliseconds timeout) {
  return eventually([&] { return port_in_use(SOCK_DGRAM, port); }, timeout);
}

bool wait_tcp_listening(int port, std::chrono::milliseconds timeout) {
  return eventually([&] { return port_in_use(SOCK_STREAM, port); }, timeout);
}

// Only composes the path; nothing is created.
std::string test_tmp_path(const std::string& name) {
  // Inside the isolation helper, in a directory of root's that the trusted
  // load accepts (code made here may be loaded); else in the temporary
  // directory.
  const char* trusted = std::getenv("PLOSK_TEST_TMPDIR");
  const std::string base = trusted != nullptr && trusted[0] != '\0' ? std::string(trusted)
                                                                     : std::filesystem::temp_directory_path().string();
  return base + "/" + name;
}

TempDir::TempDir() {
  std::string tmpl = test_tmp_path("plosk-test-XXXXXX");
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The day is taken in UTC, so the name changes at UTC midnight, not local midnight.
std::string logger_file_today(const std::string& dir) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char day[32];
  std::strftime(day, sizeof day, "%d%b%y", &tm);
  return dir + "/" + day;
}

// A file that cannot be opened reads as empty, like an empty one.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string planted_library() { return lib_path("planted/planted.so"); }

namespace {
// Only the last directory changes owner; parents created on the way stay the caller's. `uid`
// serves as group id too, and the explicit chmod makes the mode independent of the umask.
void own_dir(const std::string& dir, uid_t uid) {
  std::filesystem::create_directories(dir);
  if (chown(dir.c_str(), uid, uid) != 0 || chmod(dir.c_str(), 0755) != 0)
    throw std::runtime_error("cannot give " + dir + " to uid " + std::to_string(uid));
}
void own_file(const std::string& file, uid_t uid) {
  if (chown(file.c_str(), uid, uid) != 0 || chmod(file.c_str(), 0755) != 0)
    throw std::runtime_error("cannot give " + file + " to uid " + std::to_string(uid));
}
}  // namespace

// An existing file of that name is overwritten.
void plant(const std::string& dir, const std::string& name, const std::string& from, uid_t uid) {
  own_dir(dir, uid);
  std::filesystem::copy_file(from, dir + "/" + name, std::filesystem::copy_options::overwrite_existing);
  own_file(dir + "/" + name, uid);
}

void plant_text(const std::string& dir, const std::string& name, const std::string& script, uid_t uid) {
  own_dir(dir, uid);
  write_file(dir + "/" + name, script);
  own_file(dir + "/" + name, uid);
}


// Redirects descriptor 1 itself, so output of child processes started by `fn` is caught as well. A
// file, unlike a pipe, cannot fill up and block `fn`.
std::string capture_stdout(const std::function<void()>& fn) {
  // Text buffered earlier must go to the real stdout, not into the capture.
  std::fflush(stdout);
  char path[] = "/tmp/plosk_stdout.XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(1);
  dup2(fd, 1);
  fn();
  // Has to come before descriptor 1 is restored, or the buffered rest would miss the file.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  std::string out = read_file(path);
  unlink(path);
  return out;
}

bool mount_hosts(const std::string& dir) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return false;
  std::filesystem::create_directories(dir);
  write_file(dir + "/hosts", "127.0.0.1 localhost\n127.0.0.2 " + std::string(host) + "\n");
  return mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

void unmount_hosts() { umount("/etc/hosts"); }

}  // namespace plosk::test

namespace plosk::test {

// curl reads the body from the stdin that run() feeds. Its own limit of 20 seconds expires before
// run()'s 30, so it normally ends by itself. The status is dropped: a failed request shows only as
// an empty or partial reply.
std::string post_xml(const std::string& xml, int port, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-m", "20", "-H", "Content-Type: text/xml",
                                   "--data-binary", "@-"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
  return run(argv, xml, std::chrono::seconds(30)).out;
}

std::string text_between(const std::string& s, const std::string& open, const std::string& close) {
  size_t a = s.find(open);
  if (a == std::string::npos) return "<none>";
  a += open.size();
  size_t b = s.find(close, a);
  return b == std::string::npos ? "<none>" : s.substr(a, b - a);
}

}  // namespace plosk::test
