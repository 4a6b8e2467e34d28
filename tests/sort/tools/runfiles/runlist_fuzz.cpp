// Fuzz entry point of ZQrunfiles' reading of a run-file description: any
// text is read or refused with a message line, and what is read encodes into
// a run file that the sort's checks accept and that decodes to the same
// records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runfile.h"
#include "runlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runfiles::RunList list;
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!runfiles::read_run_list(text, &list, &error)) {
    if (error.rfind("***runfiles error: ", 0) != 0 || error.back() != '\n') abort();
    return 0;
  }
  for (const datarec& r : list.records) {
    if (r.vol_name[0] == '\0' || r.file_name[0] == '\0' || r.end_block == 0) abort();
    if (r.vol_name[sizeof r.vol_name - 1] != '\0' || r.file_name[sizeof r.file_name - 1] != '\0') abort();
  }
  const std::vector<uint8_t> bytes = zqrun::encode_runfile(list.flags, list.records);
  headerrec1 flags{};
  headerrec2 header{};
  std::vector<datarec> back;
  if (!zqrun::decode_runfile(bytes, &flags, &header, &back, &error)) abort();
  if (back.size() != list.records.size() || flags.autogain_requested != list.flags.autogain_requested ||
      flags.init_autogain_flag != list.flags.init_autogain_flag)
    abort();
  for (size_t i = 0; i < back.size(); ++i)
    if (std::memcmp(&back[i], &list.records[i], sizeof(datarec)) != 0) abort();
  return 0;
}
