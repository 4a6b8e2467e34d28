// ZQsortCommand: sends one command of the sort's command language to the
// sort of a sort directory over its System V message queue and prints the
// answer.
//
//   ZQsortCommand [-t<n>] -p<dir> [-w<seconds>] [-s] [-z] [-v] command
//
// The queue's key comes from the key file ".key" that the sort writes in its
// directory: (word AND 0x0fffffff) OR 0x10000000.  The queue is only opened,
// never created, and it is trusted only when it was made by and belongs to
// the real user or the owner of the key file.  Replies left on the queue by
// earlier clients are emptied first; the command goes as a type-1 text
// without a terminating zero, and the type-2 reply is polled for 20 times a
// second of the time-out (default 1 s).  A reply beginning "OK" is printed
// from its fourth character on; any other reply is printed whole.
//   -s  initiate mode: sends "s initiate" and only tests that an answer comes
//   -z  removes the sort's queue
// Exit status: 0 success; 8 usage, home directory, key file, time-out;
// 9 the queue cannot be opened, trusted, removed or written; 10 receiving
// failed; 11 the reply is an error text; 255 no answer in initiate mode.
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plosk_cli.h"
#include "sort_msgcomms.h"
#include "zqcommon.h"  // trace, read_user_key, zq_long_wait

namespace {

int mode = 0;           // 1 initiate mode
int zapit = 0;          // 1 remove the queue
int dir_specified = 0;  // 1 once -p gave a directory
std::string buf;        // the directory as given
std::string basedir;    // the directory after expansion
std::string homedir;    // the real user's home directory
key_t msgkey = 0;
int msgid = -1;                          // -1: no queue
constexpr useconds_t select_timeout = 20480;  // the wait of one poll
// The least time the send waits for room in a full queue.
constexpr int kSendSeconds = 10;
long timeout = 1;                        // seconds
msgcomms commsbuf{}, retmsg{};

// Owner of the key file read by get_user_key.
uid_t key_owner = 0;

constexpr const char* kUsage =
    "ZQsortCommand -t<trace-level> -p<dir> -w<timeout> <command>\n"
    "  -p<dir>, -p <dir>  the sort directory (a relative name lies in the home directory)\n"
    "  -w<seconds>        how long to wait for the reply (default 1)\n"
    "  -t<0-9>            trace level\n"
    "  -s                 send \"s initiate\" and only test that an answer comes\n"
    "  -z                 remove the sort's message queue\n"
    "  -v                 this text (status 8)\n"
    "  <command>          its words are sent as one line: ZQsortCommand -p DIR s state\n";

void print_usage() { plosk::cli::print_usage(stdout); }

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::exit(status);
}

// Reads the real user's home directory from the password database.
void set_home() {
  errno = 0;
  const passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) {
    if (errno == 0) errno = ENOENT;
    std::fflush(stdout);
    std::perror("User name read error");
    finish(8);
  }
  homedir = pw->pw_dir;
}

// `name` expanded into `file`: an absolute name unchanged, "~/..." and any
// other name that does not begin with "~" inside the home directory.  -1 for
// "~" not followed by "/" (`file` unchanged).
int construct_filename(std::string* file, const std::string& name) {
  if (!name.empty() && name[0] == '/') {
    *file = name;
    return 0;
  }
  if (!name.empty() && name[0] == '~') {
    if (name.size() < 2 || name[1] != '/') return -1;
    set_home();
    *file = homedir + name.substr(1);
    return 0;
  }
  set_home();
  *file = homedir + "/" + name;
  return 0;
}

// The key of the key file ".key" in `path`: the word's low 28 bits with
// `id` in bits 28 to 31; 0 (errno set) when the file cannot be read or
// holds no hexadecimal word.
key_t get_user_key(const std::string& path, int id) {
  const std::string file = path + "/.key";
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st{};
  const int r = fstat(fd, &st);
  const int err = errno;
  close(fd);
  if (r != 0) {
    errno = err;
    return 0;
  }
  key_owner = st.st_uid;
  const int word = read_user_key(path.c_str());
  if (word == 0) {
    errno = EINVAL;
    return 0;
  }
  return static_cast<key_t>((static_cast<uint32_t>(word) & 0x0fffffffu) | (static_cast<uint32_t>(id) << 28));
}

// A queue that someone else made under the sort's key could read the
// commands and forge the answers: it must have been made by, and belong to,
// the real user or the owner of the key file.
bool queue_trusted(int id) {
  msqid_ds ds{};
  if (msgctl(id, IPC_STAT, &ds) != 0) {
    std::perror("Comms msgctl");
    return false;
  }
  auto trusted = [](uid_t u) { return u == getuid() || u == key_owner; };
  if (trusted(ds.msg_perm.uid) && trusted(ds.msg_perm.cuid)) return true;
  std::printf("Comms msgget: queue 0x%08x belongs to user %u (made by user %u), not to the sort's user %u\n",
              static_cast<unsigned>(msgkey), static_cast<unsigned>(ds.msg_perm.uid),
              static_cast<unsigned>(ds.msg_perm.cuid), static_cast<unsigned>(key_owner));
  return false;
}

// The trace level of "-t<c>": the low four bits of c when they are at most 9.
int trace_option(const char* arg) {
  const int low = static_cast<unsigned char>(arg[0]) & 0x0f;
  return low <= 9 ? low : 0;
}

// The time-out of "-w<n>": a whole decimal number of seconds; anything
// else is refused (a wait the caller did not ask for is no answer).
void timeout_option(const char* arg) {
  long long v = 0;
  if (!plosk::cli::number(arg, 0, INT_MAX / 20, &v)) {
    std::fflush(stdout);
    if (*arg == '\0') plosk::cli::refuse(8, "-w needs a number of seconds attached (-w3)");
    plosk::cli::bad_value(8, "-w", arg, "a whole number of seconds");
  }
  timeout = static_cast<long>(v);
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, kUsage);
  // The command's words, joined by blanks: "s state" given as one argument
  // or as two is the same command.
  std::string command;
  bool have_command = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      if (have_command) command += ' ';
      command += a;
      have_command = true;
      continue;
    }
    switch (a[1]) {
      case 'p':
        if (a[2] != '\0') {
          buf = a + 2;
        } else if (i + 1 < argc) {
          buf = argv[++i];
        } else {
          std::fflush(stdout);
          plosk::cli::refuse(8, "-p needs the sort directory");
        }
        dir_specified = 1;
        break;
      case 's':
        mode = 1;
        break;
      case 't':
        trace = trace_option(a + 2);
        std::printf("Set trace level to %d ...\n", trace);
        break;
      case 'v':
        print_usage();
        finish(8);
      case 'w':
        timeout_option(a + 2);
        break;
      case 'z':
        zapit = 1;
        break;
      default:
        // Nothing is sent: a failure for the caller.
        std::fflush(stdout);
        plosk::cli::refuse_as_is(8, "Unknown argument -%c specified", a[1] != '\0' ? a[1] : ' ');
    }
  }
  std::fflush(stdout);
  if (!dir_specified) plosk::cli::refuse(8, "no sort directory (-p<dir>)");
  if (!mode && !zapit && !have_command) plosk::cli::refuse(8, "no command given");
  if (!mode && !zapit && command.size() >= MSGCOMMS_TEXT)
    plosk::cli::refuse(8, "command longer than %d characters", MSGCOMMS_TEXT - 1);

  if (construct_filename(&basedir, buf) != 0) {
    std::printf("ZQsortCommand: cannot expand the directory name %s (only ~/ is known)\n", buf.c_str());
    finish(8);
  }
  if (trace >= 1) std::printf("Creating msg queue for %s ...\n", basedir.c_str());

  msgkey = get_user_key(basedir, 1);
  if (msgkey == 0) {
    std::fflush(stdout);
    const int e = errno;
    std::perror("Comms get key");
    if (e == ENOENT)
      std::fprintf(stderr, "ZQsortCommand: no sort runs in %s (it has no key file .key)\n", basedir.c_str());
    finish(8);
  }
  msgid = msgget(msgkey, 0666);
  if (msgid < 0) {
    std::fflush(stdout);
    const int e = errno;
    std::perror("Comms msgget");
    if (e == ENOENT)
      std::fprintf(stderr, "ZQsortCommand: the sort of %s does not run (no message queue 0x%08x)\n",
                   basedir.c_str(), static_cast<unsigned>(msgkey));
    finish(9);
  }

  if (zapit) {
    if (trace >= 1) std::printf("Removing msg queue ...\n");
    if (msgctl(msgid, IPC_RMID, nullptr) != 0) {
      std::fflush(stdout);
      std::perror("Close_down msgctl");
      finish(9);
    }
    finish(0);
  }
  if (!queue_trusted(msgid)) finish(9);

  // Replies nobody took (of clients that gave up) are never this command's
  // answer: all of them go, long ones too.
  for (;;) {
    const ssize_t n = msgrcv(msgid, &commsbuf, MSGCOMMS_TEXT, MSGCOMMS_REPLY, IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) break;
    commsbuf.mtext[n] = '\0';
    if (trace >= 1) std::printf("Emptying response msg queue of <%s> ...\n", commsbuf.mtext);
  }

  if (mode) {
    command = "s initiate";
    if (trace >= 1) std::printf("Sending output msg <s initiate> ...");
  } else if (trace >= 1) {
    std::printf("Sending output msg <%s> ...\n", command.c_str());
  }
  commsbuf = {};
  commsbuf.mtype = MSGCOMMS_COMMAND;
  std::memcpy(commsbuf.mtext, command.data(), command.size());

  // The send waits while the queue is full (the scheduler takes one command
  // at a time), bounded so that a queue nobody reads does not hold the tool
  // for ever: by the reply's time-out, at least kSendSeconds.
  const long polls = 20 * timeout;
  const long send_seconds = timeout > kSendSeconds ? timeout : kSendSeconds;
  const long send_polls =
      zq_long_count(static_cast<int>(std::min<long>(send_seconds * 1000000 / select_timeout, INT_MAX)));
  long poll = 0;
  while (msgsnd(msgid, &commsbuf, command.size(), IPC_NOWAIT) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN && poll < send_polls) {
      ++poll;
      usleep(select_timeout);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN)
      std::printf("ZQsortCommand: queue full for %ld s, not sent: %s\n", send_seconds, command.c_str());
    std::fflush(stdout);
    errno = error;
    std::perror("Comms msgsnd");
    finish(9);
  }

  if (mode) {
    zq_long_wait(1000);
    if (msgrcv(msgid, &retmsg, MSGCOMMS_TEXT, MSGCOMMS_REPLY, IPC_NOWAIT) >= 0) finish(0);
    finish(255);
  }

  for (poll = 1; poll <= polls; ++poll) {
    usleep(select_timeout);
    const ssize_t n = msgrcv(msgid, &retmsg, MSGCOMMS_TEXT, MSGCOMMS_REPLY, IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) {
      if (errno == ENOMSG || errno == EINTR) continue;
      std::fflush(stdout);
      std::perror("Comms msgrcv");
      finish(10);
    }
    if (trace >= 1) std::printf("ZQsortCommand timeout count %ld\n", poll);
    retmsg.mtext[n] = '\0';
    if (std::strncmp(retmsg.mtext, "OK", 2) != 0) {
      std::printf("%s\n", retmsg.mtext);
      finish(11);
    }
    if (n > 2) std::printf("%s\n", retmsg.mtext + 3);
    finish(0);
  }
  std::printf("ZQsortCommand timeout %s\n", command.c_str());
  finish(8);
}
