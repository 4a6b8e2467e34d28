// Small helpers shared by the test programs: finding built programs, running
// them with captured output, background servers, temporary directories.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace plosk::test {

// Path of a built program (bin/) or library (lib/) of this build.
std::string bin_path(const std::string& name);
std::string lib_path(const std::string& name);
// Path below the source tree.
std::string source_path(const std::string& rel);

// True when `dir` is a tmpfs: inside tests/support/isolate, /tmp and
// /var/tmp are private ones, so a test that leaves its files there checks it.
bool on_tmpfs(const std::string& dir);

struct RunResult {
  int status = -1;      // exit status, or 128 + signal number
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs argv[0] (a path) with the arguments, feeding `input` on standard
// input; gives up (killing the child) after `timeout`.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
              std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const std::vector<std::string>& extra_env = {});

// A program started in the background; stopped (SIGTERM, then SIGKILL) when
// the object goes.  Its standard output and error go to files in `logdir`
// (or /dev/null when empty).
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& logdir = "",
             const std::vector<std::string>& extra_env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig`, waits up to `timeout` for the exit; returns the status
  // (as run() reports it) or -1 if it did not end.
  int stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

// Polls until something listens on the local port (UDP: a bound socket;
// TCP: accepts a connection).  Returns false after `timeout`.
bool wait_udp_bound(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
bool wait_tcp_listening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls `pred` every 10 ms until it is true or `timeout` passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Calls per second of `call`, over `n` calls after n / 10 calls of warm-up
// (for the benchmarks).
template <class F>
double per_second(int n, F&& call);

// A fresh directory (mode 0700), removed with its contents when the object
// goes: below $PLOSK_TEST_TMPDIR (the isolation helper's /run/plosk-test,
// root's, which the trusted load accepts), else in the temporary directory.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// `name` in the directory TempDir makes its directories in: a fixed name
// for a test that cannot take a fresh one.
std::string test_tmp_path(const std::string& name);

// Posts `xml` (a SOAP request) with curl to the HTTP service on the local
// `port`, with `extra` curl arguments before the address; the answer body.
std::string post_xml(const std::string& xml, int port, const std::vector<std::string>& extra = {});
// The text between the first `open` and the next `close`; "<none>" when
// either is missing.
std::string text_between(const std::string& s, const std::string& open, const std::string& close);

std::string read_file(const std::string& path);
// The message logger's file of today in `dir` ("%d%b%y"), for a logger
// started with TZ=UTC.
std::string logger_file_today(const std::string& dir);

// For tests that reach Pellorin as a test account, inside private mount
// namespaces: requests come from the address of this host's name, which the
// server trusts for the account the credentials name.  Mounts over
// /etc/hosts a hosts file (made in `dir`) that gives the name an address of
// its own on the loopback; unmount_hosts() puts the host's file back.
bool mount_hosts(const std::string& dir);
void unmount_hosts();
// What `fn` writes on standard output (through stdio or the descriptor).
std::string capture_stdout(const std::function<void()>& fn);
void write_file(const std::string& path, const std::string& data);

// ---- code planted by another user -----------------------------------------------
// The uid of the other test account (sasother of tests/support/accounts).
constexpr uid_t kOtherUid = 2002;
// Where planted code leaves its mark when it runs (the program's name, one
// line a run); the tests run in a private /tmp.
inline constexpr const char* kPlantedMark = "/tmp/plosk-planted-ran";
// lib/planted/planted.so: a library whose constructor leaves the mark.
std::string planted_library();
// A shell script that leaves the mark.
inline constexpr const char* kPlantedScript = "#!/bin/sh\necho \"$0\" >> /tmp/plosk-planted-ran\n";
// Makes `dir` a directory of `uid` (mode 0755) and puts in it, owned by
// `uid`, the file `name`: a copy of the file `from` (mode 0755).
void plant(const std::string& dir, const std::string& name, const std::string& from, uid_t uid = kOtherUid);
// The same with the text `script` (mode 0755).
void plant_text(const std::string& dir, const std::string& name, const std::string& script, uid_t uid = kOtherUid);

}  // namespace plosk::test

#include <thread>
template <class F>
double plosk::test::per_second(int n, F&& call) {
  for (int i = 0; i < n / 10; ++i) call();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) call();
  std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  return n / dt.count();
}

template <class Pred>
bool plosk::test::eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
