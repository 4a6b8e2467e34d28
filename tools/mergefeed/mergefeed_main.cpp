// mergefeed: the outside master and link tasks of the merge program, for
// operators and demos.
//   mergefeed segment [--key K] [--links N] [--buffer-kib B]
//   mergefeed remove [--key K]
//   mergefeed feed --pid PID --links L1,L2,... [--key K] [--ticks T] [--seed S] [--items N]
//   mergefeed post --pid PID --usr1|--usr2 ACTION [PARAMETER]
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mergefeed.h"
#include "plosk_cli.h"

namespace {

const char* const kUsage =
    "usage: mergefeed segment [--key K] [--links N] [--buffer-kib B]\n"
    "       mergefeed remove [--key K]\n"
    "       mergefeed feed --pid PID --links L1,L2,... [--key K] [--ticks T] [--seed S] [--items N]\n"
    "       mergefeed post --pid PID --usr1|--usr2 ACTION [PARAMETER]\n";

// A command line that is not understood: what is wrong, then the usage.
[[noreturn]] void usage(const std::string& what) { plosk::cli::refuse(2, "%s", what.c_str()); }

// Holds every numeric option to 32 bits, so the casts to int in main lose nothing.
long num(const char* s, const std::string& what) {
  long long v = 0;
  if (!plosk::cli::number(s, INT32_MIN, INT32_MAX, &v, 0))
    plosk::cli::bad_value(2, what.c_str(), s, "not a number");
  return static_cast<long>(v);
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, kUsage);
  if (argc < 2) usage("no command");
  std::string cmd = argv[1];
  if (cmd != "segment" && cmd != "remove" && cmd != "feed" && cmd != "post") usage("unknown command " + cmd);
  mergefeed::SegmentOptions so;
  long pid = 0, ticks = 0x400000, seed = 1, items = 0;
  int sig = 0;
  std::vector<int> links;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i onto the value, so the loop does not read it again as an option.
    auto val = [&]() -> const char* {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    // The key names two objects, K for the segment and K + 1 for the buffer area, so keys in use
    // at the same time must be at least 2 apart.
    if (a == "--key") so.key = static_cast<int>(num(val(), a));
    else if (a == "--links" && cmd == "segment") so.links = static_cast<int>(num(val(), a));
    else if (a == "--links") {
      std::string l = val();
      for (size_t p = 0; p <= l.size();) {
        size_t c = l.find(',', p);
        if (c == std::string::npos) c = l.size();
        links.push_back(static_cast<int>(num(l.substr(p, c - p).c_str(), a)));
        p = c + 1;
      }
    } else if (a == "--buffer-kib") so.buffer_kib = static_cast<int>(num(val(), a));
    else if (a == "--pid") pid = num(val(), a);
    else if (a == "--ticks") ticks = num(val(), a);
    else if (a == "--seed") seed = num(val(), a);
    else if (a == "--items") items = num(val(), a);
    else if (a == "--usr1") sig = SIGUSR1;
    else if (a == "--usr2") sig = SIGUSR2;
    else if (a.rfind("--", 0) == 0) usage("unknown option " + a);
    else if (cmd != "post") usage(cmd + ": unexpected word " + a);
    else rest.push_back(a);
  }
  try {
    if (cmd == "segment") {
      mergefeed::Segment s(so);
      // Without this the destructor would unlink both objects on return, and a later feed would
      // find nothing to attach.
      s.keep();
      std::printf("segment /SHM_%d and buffer area /SHM_%d: %d links, %d KiB buffers\n", so.key, so.key + 1, so.links,
                  so.buffer_kib);
      return 0;
    }
    if (cmd == "remove") {
      // The results are ignored, so removing objects that are not there still exits with 0.
      shm_unlink(("/SHM_" + std::to_string(so.key)).c_str());
      shm_unlink(("/SHM_" + std::to_string(so.key + 1)).c_str());
      return 0;
    }
    if (cmd == "post") {
      // Checked before post_action(), which passes the pid straight to kill(), where 0 and -1
      // address whole groups of processes.
      if (pid <= 1) usage("post: no --pid above 1");
      if (!sig) usage("post: no --usr1 or --usr2");
      if (rest.empty()) usage("post: no ACTION");
      bool ok = mergefeed::post_action(static_cast<pid_t>(pid), sig, static_cast<int>(num(rest[0].c_str(), "ACTION")),
                                       rest.size() > 1 ? rest[1] : "");
      if (!ok) std::fprintf(stderr, "mergefeed: the merge did not complete the action\n");
      return ok ? 0 : 1;
    }
    if (cmd == "feed") {
      if (pid <= 1) usage("feed: no --pid above 1");
      if (links.empty()) usage("feed: no --links");
      // Attaches to an existing segment and throws if there is none; the catch below then reports
      // it. Link count and buffer size come from its status table, so --buffer-kib has no effect
      // here.
      mergefeed::Segment s(so, false);
      int per = items > 0 ? static_cast<int>(items) : s.max_items();
      std::vector<std::unique_ptr<mergefeed::LinkTask>> tasks;
      std::vector<mergefeed::Stream> streams(links.size());
      mergefeed::StreamOptions o;
      for (size_t i = 0; i < links.size(); ++i) {
        // Each link gets its own seed and thus its own data, while start and grid stay the same
        // for all, which keeps the sync pulses on common times.
        o.seed = static_cast<uint64_t>(seed) + i;
        mergefeed::StreamMaker m(o);
        m.run_until(o.start + static_cast<uint64_t>(ticks), streams[i]);
        // Ends every link on the same grid point. With the defaults the time is start + 0x401000
        // and the grid 0x40000, so the last pulse falls on start + 0x440000.
        m.finish(o.start + static_cast<uint64_t>(ticks) + 0x1000, streams[i]);
        tasks.push_back(std::make_unique<mergefeed::LinkTask>(s, links[i], static_cast<pid_t>(pid)));
      }
      size_t total = 0;
      std::vector<size_t> pos(links.size(), 0);
      // Hands out one buffer per link in turn, so no link runs far ahead of the others. With 507
      // items per buffer, a stream of 1200 goes out as 507, 507 and 186. The loop ends after a
      // pass in which no link had anything left.
      for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < links.size(); ++i) {
          auto& it = streams[i].items;
          if (pos[i] >= it.size()) continue;
          size_t n = std::min(static_cast<size_t>(per), it.size() - pos[i]);
          // pos moves only after success. A link stuck for 30 s ends the whole run, and buffers
          // already handed over stay in the rings.
          if (!tasks[i]->put_wait({it.data() + pos[i], n}, std::chrono::seconds(30))) {
            std::fprintf(stderr, "mergefeed: link %d: no free buffer for 30 s\n", links[i]);
            return 1;
          }
          pos[i] += n;
          total += n;
          more = true;
        }
      }
      // Done when the merge has taken every buffer.
      for (int i = 0; i < 30000; ++i) {
        bool drained = true;
        // One link with entries left in its ring is enough to keep waiting. An empty ring shows
        // that the merge has taken the buffers, not that it has finished with them.
        for (auto& t : tasks) drained = drained && t->drained();
        if (drained) {
          std::printf("mergefeed: %zu items on %zu links\n", total, links.size());
          return 0;
        }
        // Signals again about every 10 ms, in case an earlier SIGIO merged with one still pending.
        if (i % 10 == 0)
          for (auto& t : tasks) t->signal();
        usleep(1000);
      }
      // Reached after 30000 rounds of at least 1 ms each.
      std::fprintf(stderr, "mergefeed: the merge did not take every buffer within 30 s\n");
      return 1;
    }
  } catch (const std::exception& e) {
    // Mostly failures to open or map the shared memory, thrown by Segment with the object's name
    // in the text.
    std::fprintf(stderr, "mergefeed: %s\n", e.what());
    return 1;
  }
  return 2;  // not reached: the commands are checked above
}
