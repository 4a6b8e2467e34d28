// ZQsortOutputTarquenDisc and ZQsortOutputTarquenDiscgzCompressed on a
// stand-in output host: whole blocks with both order words 1, the gzip file
// the same bytes, a full file reported before a block would pass its limit.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "sort_output_plugin.h"
#include "tape_fixture.h"

namespace output_host {
extern std::string sortlog;
}

namespace {

namespace fs = std::filesystem;
using tapetest::Bytes;
using tapetest::Plugin;

// A file that cannot be opened yields empty Bytes, not an error.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string plugin_path(const char* name) { return std::string(PLOSK_PLUGIN_DIR) + "/" + name + ".so"; }

TEST(DiscOutputPlain, BlocksAndFullFile) {
  // The plugin reaches its stream settings through the global sort_cntl, so this object has to
  // outlive each call into the plugin; the pointer is cleared at the end, before cntl is
  // destroyed.
  auto cntl = std::make_unique<sort_cntl_struct>();
  sort_cntl = cntl.get();
  char tmpl[] = "/tmp/discout.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, which is why tmpl is a writable array and not a pointer
  // to a literal.
  const std::string dir = mkdtemp(tmpl);
  Plugin p(plugin_path("ZQsortOutputTarquenDisc"));
  ASSERT_TRUE(p.ok());
  auto init = p.entry<output_handler_init_fn>("output_handler_init");
  // From here on open, write and close name the plugin's entry points and hide the POSIX functions
  // of the same names.
  auto open = p.entry<output_handler_open_fn>("output_handler_open");
  auto write = p.entry<output_handler_write_fn>("output_handler_write");
  auto close = p.entry<output_handler_close_fn>("output_handler_close");
  ASSERT_EQ(init(1), 1);
  EXPECT_EQ(output_handler_type, DISC_HANDLER);
  EXPECT_NE(output_host::sortlog.find("Output Stream 1: Starting Tarquen Disc handler ..."), std::string::npos);
  // Stream numbers passed to the handler start at 1, the array at 0: stream 1 uses output[0].
  datarec& r = sort_cntl->output[0].data_record;
  const std::string file = dir + "/run1";
  std::snprintf(r.file_name, sizeof r.file_name, "%s", file.c_str());
  r.start_block = 1;
  // A longer file of an earlier sort is replaced, not written over.
  std::ofstream(file) << std::string(300000, 'z');
  sort_cntl->output_maxfileoffset = 1LL << 30;
  ASSERT_EQ(open(1), 0);
  EXPECT_NE(output_host::sortlog.find("Output Warning! About to overwrite file"), std::string::npos);
  // A write passes nbytes + 24 bytes and returns the block size used, the smallest of 16384, 32768
  // and 65536 that holds them. 16360 + 24 = 16384 and 32744 + 24 = 32768 are exact fits that must
  // not move up a size; 20024 needs 32768 and 40024 needs 65536.
  struct Case {
    int nbytes, blocklen;
  } cases[] = {{100, 16384}, {16360, 16384}, {20000, 32768}, {32744, 32768}, {40000, 65536}};
  Bytes expected;
  for (const Case& c : cases) {
    Bytes b = tapetest::event_block(65560, 1, c.nbytes, static_cast<uint16_t>(c.nbytes));
    b[16] = 0;  // order words as the event stage leaves them
    b[18] = 0;
    EXPECT_EQ(write(1, b.data(), c.nbytes + 24), c.blocklen) << c.nbytes;
    // The expected copy carries both 16-bit order words as 1, low byte first. It runs to blocklen,
    // so the buffer's bytes past the event data are compared too.
    b[16] = 1;
    b[17] = 0;
    b[18] = 1;
    b[19] = 0;
    expected.insert(expected.end(), b.begin(), b.begin() + c.blocklen);
  }
  close(1);
  EXPECT_EQ(read_file(file), expected);

  // 1 MiB files of 32 KiB blocks: the 33rd block finds the file full and
  // goes to the next file whole.
  sort_cntl->output_maxfileoffset = 1048576;
  ASSERT_EQ(open(1), 0);
  Bytes b = tapetest::event_block(65560, 1, 20000, 7);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(write(1, b.data(), 20024), 32768) << i;
  // Cleared so that EFBIG can only come from the write below. 32 * 32768 = 1048576 fills the file
  // exactly, and the size check after close shows that the refused block left no bytes behind.
  errno = 0;
  EXPECT_EQ(write(1, b.data(), 20024), -1);
  EXPECT_EQ(errno, EFBIG);
  close(1);
  EXPECT_EQ(fs::file_size(file), 1048576u);

  // maxfile 0 (a size of 0 GiB less 64 KiB): no limit.
  sort_cntl->output_maxfileoffset = -65536;
  ASSERT_EQ(open(1), 0);
  // 40 blocks make 1310720 bytes, more than the 1 MiB limit that stopped the previous run.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(write(1, b.data(), 20024), 32768) << i;
  close(1);
  EXPECT_EQ(fs::file_size(file), 40u * 32768u);
  sort_cntl = nullptr;
  fs::remove_all(dir);
}

TEST(DiscOutputGzip, SameBytesAsPlain) {
  auto cntl = std::make_unique<sort_cntl_struct>();
  sort_cntl = cntl.get();
  sort_cntl->output_maxfileoffset = 1LL << 30;
  char tmpl[] = "/tmp/discout.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  Plugin plain(plugin_path("ZQsortOutputTarquenDisc"));
  Plugin gz(plugin_path("ZQsortOutputTarquenDiscgzCompressed"));
  ASSERT_TRUE(plain.ok() && gz.ok());
  // Both plugins run as stream 2 and share this record, so file_name is rewritten before each
  // open.
  datarec& r = sort_cntl->output[1].data_record;
  r.start_block = 1;
  for (const auto& [plugin, name] : {std::pair{&plain, "plain"}, std::pair{&gz, "packed.gz"}}) {
    ASSERT_EQ(plugin->entry<output_handler_init_fn>("output_handler_init")(2), 1);
    std::snprintf(r.file_name, sizeof r.file_name, "%s/%s", dir.c_str(), name);
    ASSERT_EQ(plugin->entry<output_handler_open_fn>("output_handler_open")(2), 0);
    for (int i = 0; i < 5; ++i) {
      // Built anew for each write, so nothing one plugin changes in the buffer can reach the
      // other. The lengths passed run from 7024 to 35024 and so need all three block sizes.
      Bytes b = tapetest::event_block(65560, i + 1, 1000 * (i + 1) * 7, static_cast<uint16_t>(i));
      ASSERT_GT(plugin->entry<output_handler_write_fn>("output_handler_write")(2, b.data(), 7000 * (i + 1) + 24), 0);
    }
    // The gzip file has to be closed before it is unpacked, since gzip -dc fails on a stream
    // without its end.
    plugin->entry<output_handler_close_fn>("output_handler_close")(2);
  }
  EXPECT_NE(output_host::sortlog.find("Output Stream 2: Starting Tarquen GZ Disc handler ..."), std::string::npos);
  const std::string cmd = "gzip -dc " + dir + "/packed.gz > " + dir + "/unpacked";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_file(dir + "/unpacked"), read_file(dir + "/plain"));
  EXPECT_EQ(gz.entry<output_handler_setpos_fn>("output_handler_setpos")(2, 3), -1);
  sort_cntl = nullptr;
  fs::remove_all(dir);
}

}  // namespace
