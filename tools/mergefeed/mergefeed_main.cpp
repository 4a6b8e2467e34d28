// mergefeed: the outside master and link tasks of the merge program, for
// operators and demos.
//   mergefeed segment [--key K] [--links N] [--buffer-kib B]
//   mergefeed remove [--key K]
//   mergefeed feed --pid PID --links L1,L2,... [--key K] [--ticks T] [--seed S] [--items N]
//   mergefeed post --pid PID --usr1|--usr2 ACTION [PARAMETER]
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mergefeed.h"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: mergefeed segment [--key K] [--links N] [--buffer-kib B]\n"
               "       mergefeed remove [--key K]\n"
               "       mergefeed feed --pid PID --links L1,L2,... [--key K] [--ticks T] [--seed S] [--items N]\n"
               "       mergefeed post --pid PID --usr1|--usr2 ACTION [PARAMETER]\n");
  std::exit(2);
}

long num(const char* s) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 0);
  if (!*s || *end) usage();
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  std::string cmd = argv[1];
  mergefeed::SegmentOptions so;
  long pid = 0, ticks = 0x400000, seed = 1, items = 0;
  int sig = 0;
  std::vector<int> links;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--key") so.key = static_cast<int>(num(val()));
    else if (a == "--links" && cmd == "segment") so.links = static_cast<int>(num(val()));
    else if (a == "--links") {
      std::string l = val();
      for (size_t p = 0; p <= l.size();) {
        size_t c = l.find(',', p);
        if (c == std::string::npos) c = l.size();
        links.push_back(static_cast<int>(num(l.substr(p, c - p).c_str())));
        p = c + 1;
      }
    } else if (a == "--buffer-kib") so.buffer_kib = static_cast<int>(num(val()));
    else if (a == "--pid") pid = num(val());
    else if (a == "--ticks") ticks = num(val());
    else if (a == "--seed") seed = num(val());
    else if (a == "--items") items = num(val());
    else if (a == "--usr1") sig = SIGUSR1;
    else if (a == "--usr2") sig = SIGUSR2;
    else rest.push_back(a);
  }
  try {
    if (cmd == "segment") {
      mergefeed::Segment s(so);
      s.keep();
      std::printf("segment /SHM_%d and buffer area /SHM_%d: %d links, %d KiB buffers\n", so.key, so.key + 1, so.links,
                  so.buffer_kib);
      return 0;
    }
    if (cmd == "remove") {
      shm_unlink(("/SHM_" + std::to_string(so.key)).c_str());
      shm_unlink(("/SHM_" + std::to_string(so.key + 1)).c_str());
      return 0;
    }
    if (cmd == "post") {
      if (pid <= 1 || !sig || rest.empty()) usage();
      bool ok = mergefeed::post_action(static_cast<pid_t>(pid), sig, static_cast<int>(num(rest[0].c_str())),
                                       rest.size() > 1 ? rest[1] : "");
      if (!ok) std::fprintf(stderr, "mergefeed: the merge did not complete the action\n");
      return ok ? 0 : 1;
    }
    if (cmd == "feed") {
      if (pid <= 1 || links.empty()) usage();
      mergefeed::Segment s(so, false);
      int per = items > 0 ? static_cast<int>(items) : s.max_items();
      std::vector<std::unique_ptr<mergefeed::LinkTask>> tasks;
      std::vector<mergefeed::Stream> streams(links.size());
      mergefeed::StreamOptions o;
      for (size_t i = 0; i < links.size(); ++i) {
        o.seed = static_cast<uint64_t>(seed) + i;
        mergefeed::StreamMaker m(o);
        m.run_until(o.start + static_cast<uint64_t>(ticks), streams[i]);
        m.finish(o.start + static_cast<uint64_t>(ticks) + 0x1000, streams[i]);
        tasks.push_back(std::make_unique<mergefeed::LinkTask>(s, links[i], static_cast<pid_t>(pid)));
      }
      size_t total = 0;
      std::vector<size_t> pos(links.size(), 0);
      for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < links.size(); ++i) {
          auto& it = streams[i].items;
          if (pos[i] >= it.size()) continue;
          size_t n = std::min(static_cast<size_t>(per), it.size() - pos[i]);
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
        for (auto& t : tasks) drained = drained && t->drained();
        if (drained) {
          std::printf("mergefeed: %zu items on %zu links\n", total, links.size());
          return 0;
        }
        if (i % 10 == 0)
          for (auto& t : tasks) t->signal();
        usleep(1000);
      }
      std::fprintf(stderr, "mergefeed: the merge did not take every buffer within 30 s\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mergefeed: %s\n", e.what());
    return 1;
  }
  usage();
}
