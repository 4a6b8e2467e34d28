// Fuzz entry point of the disc reader: the input is a data file, opened
// (kind detection: bzip2 trial, gzip magic, "WUXACOMP", plain) and read to
// its end as a disc plug-in reads it, into a buffer that ends right before
// an inaccessible page (a sort input buffer, or for odd input lengths a
// small one, so that ".cz" blocks longer than the buffer are met).  Every
// read must stay inside the buffer and every file must end closed.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "discfile.h"
#include "discread_fixture.h"
#include "fuzz_support.h"
#include "sort_input_plugin.h"
#include "zqcommon.h"

int input_blocks_read = 0;

namespace {

plosk::fuzz::GuardedBuffer full_guard, small_guard;
unsigned char* const full_buffer = full_guard.get(66560);
unsigned char* const small_buffer = small_guard.get(4096);
std::unique_ptr<sort_cntl_struct> cntl = std::make_unique<sort_cntl_struct>();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sort_cntl = cntl.get();
  sortlog_OK = 0;
  const std::string path = plosk::fuzz::scratch_dir() + "/data";
  discread_test::write_bytes(path, discread_test::Bytes(data, data + size));
  datarec& r = cntl->input[0].data_record;
  r = datarec{};
  std::snprintf(r.file_name, sizeof r.file_name, "%s", path.c_str());
  r.start_block = 1;
  wildcard_filename = 0;
  input_blocks_read = 0;
  plosk::fuzz::QuietStdout quiet;
  const intptr_t h = discfileopen(1);
  if (h == -1) {
    if (gz_compressed + bz_compressed + cz_compressed != 0) abort();
    return 0;
  }
  if (h < 0) abort();
  unsigned char* const buffer = size % 2 == 0 ? full_buffer : small_buffer;
  const int buffer_size = size % 2 == 0 ? 66560 : 4096;
  const discread_test::ReadBack rb = discread_test::read_blocks(h, buffer, buffer_size, 64);
  for (const auto& b : rb.blocks)
    if (b.size() > static_cast<size_t>(buffer_size)) abort();
  discfileclose(h);
  if (gz_compressed + bz_compressed + cz_compressed != 0) abort();
  // Closed: the handle reads nothing more.
  if (discfileread(h, buffer, 1) != -1) abort();
  return 0;
}
