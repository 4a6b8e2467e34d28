// The master's configuration file read and applied in this process, on a
// control block of the test's own: the pool geometry it leaves.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ebcommon.h"
#include "settings.h"
#include "shared.h"
#include "testsupport.h"

namespace {

using plosk::test::capture_stdout;

const std::string kSizes =
    "inputbuffers 8\ninputbuffersize 1024\nprefilterbuffers 8\nprefilterbuffersize 1024\n"
    "maxclusters 4\nclusterbuffers 16\nclusterbuffersize 256\noutputbuffers 8\n";

// Reads and applies the file; apply_pool_settings' result, its lines in *out.
bool read_and_apply(const std::string& text, std::string* out) {
  static std::unique_ptr<EBshared> block(new EBshared{});  // the reader sets what it reads
  eb::ebsh = block.get();
  plosk::test::TempDir dir;
  const std::string path = dir.file("Linux64_eb.cf");
  plosk::test::write_file(path, text);
  bool usable = false;
  *out = capture_stdout([&] {
    eb::init_config_variables();
    EXPECT_EQ(eb::read_configfile(path.c_str(), eb::eb_settings(), false), 0);
    eb::set_config_variables("/base");
    usable = eb::apply_pool_settings();
  });
  return usable;
}

// Every output buffer and block holds a block's 32-byte head and more: a
// smaller size is brought up to 33 bytes, as the control service's bound of
// the block size has it.
TEST(EbSettings, OutputBuffersHoldTheirHead) {
  const struct {
    int size, applied;
    const char* line;
  } cases[] = {
      {1, 33, "EB buffers: maxoutputbuffersize 1 out of range, using 33\n"},
      {32, 33, "EB buffers: maxoutputbuffersize 32 out of range, using 33\n"},
      {33, 33, ""},
      {4096, 4096, ""},
      {70000, 65536, "EB buffers: maxoutputbuffersize 70000 out of range, using 65536\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(read_and_apply(kSizes + "outputbuffersize " + std::to_string(c.size) + "\n", &out)) << out;
    EXPECT_EQ(eb::ebsh->maxoutputbuffersize, c.applied) << c.size;
    EXPECT_EQ(eb::ebsh->outputblocksize, c.applied) << c.size;
    if (*c.line != '\0') {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("EB buffers:"), std::string::npos) << out;
    }
  }
  // No size at all is still refused, with its line.
  std::string out;
  EXPECT_FALSE(read_and_apply(kSizes, &out));
  EXPECT_NE(out.find("Main: configuration value outputbuffersize is 0; it must be at least 1\n"), std::string::npos)
      << out;
}

}  // namespace
