// vknblk: block-file maker and dumper.
//   vknblk make <words.txt> -o <file> [-s 16|32|64] [-e 256] [--foreign]
//   vknblk gen -o <file> [-s 16|32|64] [-n blocks] [--seed N] [-c channels]
//              [-e 256] [--pad-every K] [--foreign]
// -e 256 writes the data reversed in 8-byte items with DataEndian 256;
// --foreign writes the file as a machine of the other byte order would.
//   vknblk dump <file> [-w words] [-b blocks] [--item 2|8] [-t]
//   vknblk planted [--seed N] [-c channels] <label>
// "planted" prints, for one channel of what "gen" makes with the same seed
// and channels, each planted line: energy, the centroid its counts take in
// the channel's spectrum (the ADC value is the channel cut to a whole
// number, so the counts lie half a channel below energy x gain + offset)
// and the width.
// Word lists: one item a line, '#' starts a comment:
//   0x<16 hex digits>             a raw 64-bit word
//   adc <label> <data> <ts> [fail] [veto]
//   info <code> <module> <info> <ts>
//   trace <label> <n> <ts>        a trace header and n sample words
//   block                         ends the current block
//   pad                           ends the current block, writes a padding block
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blockfile.h"
#include "plosk_cli.h"
#include "vkndata.h"
#include "vkngen.h"
#include "trusted_files.h"

namespace {

const char* const kUsage =
    "usage: vknblk make <words.txt> -o <file> [-s 16|32|64] [-e 256] [--foreign]\n"
    "       vknblk gen -o <file> [-s 16|32|64] [-n blocks] [--seed N] [-c channels]"
    " [-e 256] [--pad-every K] [--foreign]\n"
    "       vknblk dump <file> [-w words] [-b blocks] [--item 2|8] [-t]\n"
    "       vknblk planted [--seed N] [-c channels] <label>\n";

// A command line that is not understood: what is wrong, then the usage.
[[noreturn]] void usage(const std::string& what) { plosk::cli::refuse(2, "%s", what.c_str()); }

using vkngen::parse_u64;

// The number after option a[i] (i moves onto it), refused with `why` when
// it is missing, not a number or `fits` says no.
template <class Fits>
uint64_t value(const std::vector<std::string>& a, std::size_t& i, Fits fits, const char* why) {
  if (i + 1 >= a.size()) usage(a[i] + " needs a value");
  uint64_t v = 0;
  if (!parse_u64(a[i + 1], v) || !fits(v)) plosk::cli::bad_value(2, a[i].c_str(), a[i + 1].c_str(), why);
  ++i;
  return v;
}
uint64_t value(const std::vector<std::string>& a, std::size_t& i) {
  return value(a, i, [](uint64_t) { return true; }, "not a number");
}

struct Common {
  std::string out;
  int block_size = 32768;
  int16_t data_endian = blockfile::kSameOrder;
  bool foreign = false;
};

// Takes -o, -s, -e and --foreign; false for any other word.
bool common_option(const std::vector<std::string>& a, std::size_t& i, Common& c) {
  if (a[i] == "-o") {
    if (i + 1 >= a.size()) usage("-o needs a value");
    c.out = a[++i];
  } else if (a[i] == "-s") {
    c.block_size = static_cast<int>(value(a, i, [](uint64_t v) { return v == 16 || v == 32 || v == 64; },
                                          "a block size is 16, 32 or 64 (KiB)")) * 1024;
  } else if (a[i] == "-e") {
    c.data_endian = static_cast<int16_t>(value(a, i, [](uint64_t v) { return v == 1 || v == 256; },
                                               "a data endian word is 1 or 256"));
  } else if (a[i] == "--foreign") {
    c.foreign = true;
  } else {
    return false;
  }
  return true;
}

bool channels_fit(uint64_t v) { return v >= 1 && v <= 4096; }
const char* const kChannels = "channels are 1 to 4096";

int open_out(const std::string& path) {
  std::string why;
  int fd = plosk::files::create_file(path.c_str(), O_WRONLY | O_TRUNC, 0644, why);
  if (fd < 0) std::fprintf(stderr, "vknblk: cannot create %s\n", why.c_str());
  return fd;
}

bool write_words(blockfile::Writer& w, const std::vector<uint64_t>& words, int32_t blockno) {
  std::vector<unsigned char> bytes(words.size() * 8);
  for (std::size_t i = 0; i < words.size(); ++i) vkn::store_word(bytes.data() + 8 * i, words[i]);
  if (!w.write_block(bytes, blockno)) {
    std::fprintf(stderr, "vknblk: %s\n", w.error().c_str());
    return false;
  }
  return true;
}

bool finish(int fd, const std::string& path) {
  if (::close(fd) != 0) {
    std::fprintf(stderr, "vknblk: writing %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// The whole word list is read before the output is touched: a list with a
// fault, or one that makes no block, leaves no file (and an existing file of
// the name as it was); a write that fails removes what was written.
int cmd_make(const std::vector<std::string>& a) {
  Common c;
  std::string list;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (common_option(a, i, c)) continue;
    if (!a[i].empty() && a[i][0] == '-') usage("make: unknown option " + a[i]);
    list = a[i];
  }
  if (list.empty()) usage("make: no word list");
  if (c.out.empty()) usage("make: no -o <file>");
  const std::size_t max_words = static_cast<std::size_t>(c.block_size - 24) / 8;
  std::vector<vkngen::ListBlock> blocks;
  std::string error;
  if (!vkngen::read_word_list(list, max_words, blocks, error)) {
    std::fprintf(stderr, "vknblk: %s\n", error.c_str());
    return 1;
  }
  if (blocks.empty()) {
    std::fprintf(stderr, "vknblk: %s holds no word and no block: nothing to make\n", list.c_str());
    return 1;
  }
  if (blocks.front().padding) {
    std::fprintf(stderr, "vknblk: %s: a padding block needs a data block before it\n", list.c_str());
    return 1;
  }
  int fd = open_out(c.out);
  if (fd < 0) return 1;
  blockfile::Writer w(fd, c.block_size, c.data_endian);
  w.set_foreign(c.foreign);
  int32_t blockno = 1;
  bool ok = true;
  for (const vkngen::ListBlock& b : blocks) {
    if (b.padding) {
      ok = w.write_padding();
      if (!ok) std::fprintf(stderr, "vknblk: %s: %s\n", list.c_str(), w.error().c_str());
    } else {
      ok = write_words(w, b.words, blockno++);
    }
    if (!ok) break;
  }
  ok = finish(fd, c.out) && ok;
  if (!ok) ::unlink(c.out.c_str());
  return ok ? 0 : 1;
}

int cmd_gen(const std::vector<std::string>& a) {
  Common c;
  vkngen::Options o;
  uint64_t blocks = 10, pad_every = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (common_option(a, i, c)) continue;
    if (a[i] == "-n") blocks = value(a, i);
    else if (a[i] == "--seed") o.seed = value(a, i);
    else if (a[i] == "-c") o.channels = static_cast<int>(value(a, i, channels_fit, kChannels));
    else if (a[i] == "--pad-every") pad_every = value(a, i);
    else usage("gen: unknown option " + a[i]);
  }
  if (c.out.empty()) usage("gen: no -o <file>");
  int fd = open_out(c.out);
  if (fd < 0) return 1;
  blockfile::Writer w(fd, c.block_size, c.data_endian);
  w.set_foreign(c.foreign);
  vkngen::Generator g(o);
  const std::size_t max_words = static_cast<std::size_t>(c.block_size - 24) / 8;
  for (uint64_t b = 1; b <= blocks; ++b) {
    if (!write_words(w, g.block(max_words), static_cast<int32_t>(b))) return 1;
    if (pad_every && b % pad_every == 0 && !w.write_padding()) {
      std::fprintf(stderr, "vknblk: %s\n", w.error().c_str());
      return 1;
    }
  }
  return finish(fd, c.out) ? 0 : 1;
}

void print_word(uint64_t x, vkn::TimeAssembler* ta) {
  std::printf("  %016" PRIx64 "  ", x);
  unsigned type = vkn::word_type(x);
  if (type == vkn::kInfo) {
    unsigned code = vkn::info_code(x);
    const char* name = vkn::info_code_name(code);
    std::printf("INFO  code %2u %-28s module %2u info %7u ts %9u", code,
                name ? name : (code == vkn::kDataBreak ? "(data break)" : "-"),
                vkn::info_module(x), vkn::info_value(x), vkn::word_ts(x));
  } else {
    static const char* kinds[] = {"ZERO ", "TRACE", "", "ADC  "};
    std::printf("%s label %4u data %5u ts %9u", kinds[type], vkn::word_label(x),
                vkn::word_data(x), vkn::word_ts(x));
    if (type == vkn::kTrace) std::printf(" n %u", vkn::trace_length(x));
    if (vkn::word_fail(x)) std::printf(" fail");
    if (vkn::word_veto(x)) std::printf(" veto");
  }
  if (ta) {
    vkn::Observation o = ta->observe(x);
    if (o.what == vkn::Seen::kTimed) std::printf("  T %" PRIu64, o.time);
  }
  std::printf("\n");
}

int cmd_dump(const std::vector<std::string>& a) {
  std::string path;
  uint64_t max_words = 8, max_blocks = UINT64_MAX, item = 8;
  bool times = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "-w") max_words = value(a, i);
    else if (a[i] == "-b") max_blocks = value(a, i);
    else if (a[i] == "--item") item = value(a, i, [](uint64_t v) { return v == 2 || v == 8; }, "an item is 2 or 8 bytes");
    else if (a[i] == "-t") times = true;
    else if (!a[i].empty() && a[i][0] != '-') path = a[i];
    else usage("dump: unknown option " + a[i]);
  }
  if (path.empty()) usage("dump: no file");
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "vknblk: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  blockfile::Reader r(fd, static_cast<int>(item));
  blockfile::Block b;
  vkn::TimeAssembler ta;
  uint64_t words = 0;
  int status = 0;
  uint64_t shown = 0;
  for (;;) {
    blockfile::Status s = r.next(b);
    if (s == blockfile::Status::kEnd) break;
    if (s == blockfile::Status::kBad) {
      std::printf("%s\n", r.message().c_str());
      status = 1;
      break;
    }
    std::size_t n = b.data.size() / 8;
    words += n;
    if (shown++ >= max_blocks) continue;
    std::printf("block %d at %" PRId64 ": length %d nbytes %d blockno %d streams %d/%d DataEndian %d\n",
                r.blocks(), b.offset, b.length, b.header.nbytes, b.header.blockno,
                b.header.QXdatastreamno, b.header.streamno, b.header.DataEndian);
    std::vector<uint64_t> w(n);
    for (std::size_t k = 0; k < n; ++k) w[k] = vkn::load_word(b.data.data() + 8 * k);
    for (std::size_t k = 0; k < n && (k < max_words || times);) {
      std::size_t items = vkn::item_words(w, k);
      if (k < max_words)
        print_word(w[k], times ? &ta : nullptr);
      else
        ta.observe(w[k]);
      // The words of a trace block belong to its header.
      for (std::size_t j = 1; j < items && k + j < max_words; ++j)
        std::printf("  %016" PRIx64 "    trace word\n", w[k + j]);
      k += items;
    }
  }
  std::printf("%d blocks, %d padding blocks, %" PRIu64 " words\n", r.blocks(), r.paddings(), words);
  ::close(fd);
  return status;
}

int cmd_planted(const std::vector<std::string>& a) {
  vkngen::Options o;
  uint64_t label = 0;
  bool have_label = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--seed") o.seed = value(a, i);
    else if (a[i] == "-c") o.channels = static_cast<int>(value(a, i, channels_fit, kChannels));
    else if (!have_label && parse_u64(a[i], label)) have_label = true;
    else usage("planted: unknown word " + a[i]);
  }
  if (!have_label) usage("planted: no label");
  if (label >= static_cast<uint64_t>(o.channels))
    plosk::cli::bad_value(2, "the label", std::to_string(label).c_str(), "a label is below the channel count");
  vkngen::Generator g(o);
  const double gain = g.gain(static_cast<int>(label));
  std::printf("# channel %d: gain %.4f, offset %.1f\n# energy  share  channel  sigma\n", static_cast<int>(label), gain,
              vkngen::kChannelOffset);
  for (const vkngen::Line& l : vkngen::planted_lines())
    std::printf("%7.1f %6.2f %8.2f %6.2f\n", l.energy, l.share, l.energy * gain + vkngen::kChannelOffset - 0.5,
                l.sigma * gain);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv, kUsage);
  if (argc < 2) usage("no command");
  std::string cmd = argv[1];
  std::vector<std::string> a(argv + 2, argv + argc);
  if (cmd == "make") return cmd_make(a);
  if (cmd == "gen") return cmd_gen(a);
  if (cmd == "dump") return cmd_dump(a);
  if (cmd == "planted") return cmd_planted(a);
  usage("unknown command " + cmd);
}
