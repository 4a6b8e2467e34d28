// vkn-feed: a stand-in for the event builder's input worker VKNinput (which
// is not part of this system), for tests and demos.  It puts VKN data from
// block files or word lists onto the raw-data ready ring, one block a
// buffer, takes its buffers from the raw-data free ring, and answers the
// master's requests in `inputState`.  VKNmain starts it as <bindir>/VKNinput
// (a link to vkn-feed).
//
//   vkn-feed [FILE...]
//
// The input: the files on the command line, else those in VKN_FEED
// (separated by ':').  A name ending in ".txt" is a word list (the format of
// `vknblk make`); any other is a block file.  The files are read at
// INITIALISE (a file that cannot be read fails it); each GO feeds the whole
// input once, after which the program prints "vkn-feed: input done: <n>
// buffers, <m> words" and idles until the run stops.  A block larger than a
// raw-data buffer is cut between items; an item larger than a buffer is
// left out with a message.  A STOP (FLUSHING) ends the feeding at once.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blockfile.h"
#include "ebcommon.h"
#include "plosk_cli.h"
#include "vkndata.h"
#include "vkngen.h"
#include "vknio.h"

namespace {

std::vector<std::string> input_names(int argc, char** argv) {
  std::vector<std::string> names(argv + 1, argv + argc);
  if (!names.empty()) return names;
  if (const char* v = std::getenv("VKN_FEED")) {
    std::string s = v;
    size_t pos = 0;
    while (pos <= s.size()) {
      size_t colon = s.find(':', pos);
      std::string name = s.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      if (!name.empty()) names.push_back(name);
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
  }
  return names;
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The blocks of every input file, in order.
bool load(const std::vector<std::string>& names, std::vector<std::vector<uint64_t>>& blocks) {
  blocks.clear();
  for (const std::string& name : names) {
    if (ends_with(name, ".txt")) {
      std::vector<vkngen::ListBlock> list;
      std::string error;
      if (!vkngen::read_word_list(name, 65536 / 8, list, error)) {
        std::printf("vkn-feed: %s\n", error.c_str());
        return false;
      }
      for (auto& b : list)
        if (!b.padding) blocks.push_back(std::move(b.words));
      continue;
    }
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::printf("vkn-feed: cannot open %s: %s\n", name.c_str(), std::strerror(errno));
      return false;
    }
    blockfile::Reader r(fd);
    blockfile::Block b;
    blockfile::Status s;
    while ((s = r.next(b)) == blockfile::Status::kBlock) {
      std::vector<uint64_t> words(b.data.size() / 8);
      for (size_t k = 0; k < words.size(); ++k) words[k] = vkn::load_word(b.data.data() + 8 * k);
      // Data in the other byte order are reversed item by item.
      if (b.header.DataEndian == blockfile::kOtherOrder)
        for (uint64_t& w : words) w = __builtin_bswap64(w);
      blocks.push_back(std::move(words));
    }
    close(fd);
    if (s == blockfile::Status::kBad) {
      std::printf("vkn-feed: %s: %s\n", name.c_str(), r.message().c_str());
      return false;
    }
  }
  return true;
}

struct Feed {
  long buffers = 0;
  long long words = 0;
  long dropped = 0;
};

// Puts one chunk of whole items into a free raw-data buffer; false when the
// run no longer takes input.
bool put(const uint64_t* words, size_t n, Feed& f) {
  EBshared* b = eb::ebsh;
  if (eb::state_read(b->inputState) != GOING) return false;
  void* buf = eb::rawdata_free_buffer_get();
  if (buf == nullptr) return false;
  const int offset =
      b->rawdatabufferoffset > 0 && b->rawdatabufferoffset < b->maxrawdatabuffersize ? b->rawdatabufferoffset : 0;
  std::memcpy(static_cast<char*>(buf) + offset, words, n * 8);
  eb::rawdata_ready_buffer_put(buf, static_cast<int>(n * 8));
  b->stats.input_blocks_attached += 1;
  f.buffers += 1;
  f.words += static_cast<long long>(n);
  return true;
}

// Feeds every block once; false when the feeding was ended early.
bool feed(const std::vector<std::vector<uint64_t>>& blocks, Feed& f) {
  EBshared* b = eb::ebsh;
  const int offset =
      b->rawdatabufferoffset > 0 && b->rawdatabufferoffset < b->maxrawdatabuffersize ? b->rawdatabufferoffset : 0;
  const size_t room = static_cast<size_t>(b->maxrawdatabuffersize - offset) / 8;
  for (const auto& block : blocks) {
    std::span<const uint64_t> all(block);
    size_t at = 0;
    while (at < all.size()) {
      // Whole items up to the room of a buffer.
      size_t n = 0;
      while (at + n < all.size()) {
        const size_t item = vkn::item_words(all, at + n);
        if (n + item > room) break;
        n += item;
      }
      if (n == 0) {
        const size_t item = vkn::item_words(all, at);
        std::printf("vkn-feed: an item of %zu words does not fit a buffer, left out\n", item);
        f.dropped += 1;
        at += item;
        continue;
      }
      if (!put(all.data() + at, n, f)) return false;
      at += n;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: vkn-feed [FILE...]   (started by VKNmain as VKNinput; without FILEs those\n"
                    "                             in VKN_FEED, separated by ':'; FILE: a block file,\n"
                    "                             or a word list when its name ends in \".txt\")\n");
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') plosk::cli::refuse(2, "unknown option %s", argv[i]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string program = vknio::program_name(argv[0]);
  const std::vector<std::string> names = input_names(argc, argv);
  if (!vknio::attach("Input", "VKNinput")) return 8;
  volatile int& word = eb::ebsh->inputState;
  std::vector<std::vector<uint64_t>> blocks;
  eb::state_write(word, UNINITIALISED);
  std::printf("vkn-feed: attached as %s, %zu input files\n", program.c_str(), names.size());
  for (;;) {
    switch (vknio::state(word)) {
      case INITIALISEREADY:
        vknio::answer(word, load(names, blocks) ? INITIALISED : UNINITIALISED, "vkn-feed");
        break;
      case POST_INITIALISEREADY:
        vknio::answer(word, INITIALISED, "vkn-feed");
        break;
      case GOINGREADY: {
        vknio::answer(word, GOING, "vkn-feed");
        Feed f;
        if (feed(blocks, f))
          std::printf("vkn-feed: input done: %ld buffers, %lld words\n", f.buffers, f.words);
        else
          std::printf("vkn-feed: input ended early: %ld buffers, %lld words\n", f.buffers, f.words);
        break;
      }
      case FLUSHING:
        vknio::answer(word, FLUSHED, "vkn-feed");
        break;
      case STOPPING:
        vknio::answer(word, STOPPED, "vkn-feed");
        break;
      case EXITING:
        std::printf("vkn-feed: exiting\n");
        if (eb::this_pid == static_cast<int>(getpid())) eb::remove_pidfile("VKNinput");
        return 0;
      default:
        break;
    }
    eb::wait_msecs(10);
  }
}
