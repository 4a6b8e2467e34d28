// The dump tools' segment source, listings and buffer decoder.
#include "shmdump.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "plosk_cli.h"
#include "zqcommon.h"

namespace zqdump {

namespace {

// Table addresses are 32 bits wide and belong to the sort's own address space. The result is for
// printing with %p and must not be followed; SegmentSource::at gives the readable bytes.
void* as_pointer(uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// A text field of the table, to its first zero byte at most.
template <size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace

// ---- the segment ----------------------------------------------------------------------

SegmentSource::~SegmentSource() { release(); }

// base_ can stand for a POSIX mapping, a System V attachment, the bytes in image_ or a caller's
// memory. live_ marks the first two, which are given back here, and posix_ tells them apart. The
// methods that set a new source call this first, so a source can be switched without leaking the
// old one.
void SegmentSource::release() {
  if (live_ && base_ != nullptr) {
    if (posix_)
      munmap(const_cast<uint8_t*>(base_), SORT_CONTROL_SIZE);
    else
      shmdt(base_);
  }
  base_ = nullptr;
  live_ = posix_ = false;
  image_.clear();
}

// Looks for a POSIX shared memory object first and a System V segment second, both read-only. As
// release runs before anything else, a failed attach leaves the source empty.
bool SegmentSource::attach_live(int key) {
  release();
  // Key 0 names no sort: a scheduler never takes it.
  if (key == 0) return false;
  char name[64];
  control_object_name(key, name, sizeof name);
  int fd = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) {
    struct stat st{};
    void* m = MAP_FAILED;
    // The size must be exact, since at and table rely on SORT_CONTROL_SIZE bytes behind base_;
    // touching a mapping past the end of a shorter object would raise SIGBUS.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == SORT_CONTROL_SIZE)
      m = mmap(nullptr, SORT_CONTROL_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m != MAP_FAILED) {
      base_ = static_cast<const uint8_t*>(m);
      live_ = posix_ = true;
      return true;
    }
  }
  // Size 0 without IPC_CREAT finds an existing segment and makes none, so its real size has to be
  // asked for with IPC_STAT.
  int id = shmget(SORT_CONTROL_SHM_KEY(key), 0, 0);
  shmid_ds ds{};
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz != SORT_CONTROL_SIZE) return false;
  void* m = shmat(id, nullptr, SHM_RDONLY);
  if (m == reinterpret_cast<void*>(-1)) return false;
  base_ = static_cast<const uint8_t*>(m);
  live_ = true;
  return true;
}

bool SegmentSource::read_image(const std::string& path, std::string* error) {
  release();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != SORT_CONTROL_SIZE) {
    const int err = errno;
    if (error != nullptr) {
      char line[160];
      if (!S_ISREG(st.st_mode))
        std::snprintf(line, sizeof line, "not a regular file");
      else
        std::snprintf(line, sizeof line, "the file holds %lld bytes, a control segment %u",
                      static_cast<long long>(st.st_size), SORT_CONTROL_SIZE);
      *error = line;
    }
    close(fd);
    errno = err;
    return false;
  }
  std::vector<uint8_t> bytes(SORT_CONTROL_SIZE);
  size_t done = 0;
  // read may return fewer bytes than asked for or be interrupted, so it is repeated until the
  // image is complete. A 0 here means that the file has shrunk since fstat.
  while (done < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error != nullptr) *error = n < 0 ? std::strerror(errno) : "the file ended early";
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  use_bytes(std::move(bytes));
  return true;
}

void SegmentSource::use_bytes(std::vector<uint8_t> bytes) {
  release();
  image_ = std::move(bytes);
  // Shorter input is filled up with zeros and longer input is cut, so the bounds used by at hold
  // whatever length was handed in.
  image_.resize(SORT_CONTROL_SIZE, 0);
  base_ = image_.data();
}

void SegmentSource::use_view(const uint8_t* segment_bytes) {
  release();
  // Nothing is copied: the caller keeps ownership, must provide SORT_CONTROL_SIZE bytes and must
  // keep them while this source is in use.
  base_ = segment_bytes;
}

// Gives a copy, so that a listing works on values that no longer change while it prints. A live
// sort may write during the copy, so the fields need not come from one moment. Without a segment
// all is zero.
sort_cntl_struct SegmentSource::table() const {
  sort_cntl_struct t{};
  if (base_ != nullptr) std::memcpy(&t, base_, sizeof t);
  return t;
}

// Turns an address of the sort into one of this process: the segment starts at
// SORT_CONTROL_ADDRESS there and at base_ here. The result is null unless all length bytes lie
// inside.
const uint8_t* SegmentSource::at(uint32_t address, size_t length) const {
  if (base_ == nullptr || address < SORT_CONTROL_ADDRESS) return nullptr;
  const size_t offset = address - SORT_CONTROL_ADDRESS;
  // Comparing length with the room left avoids a sum that could overflow. An offset equal to the
  // size still passes with length 0.
  if (offset > SORT_CONTROL_SIZE || length > SORT_CONTROL_SIZE - offset) return nullptr;
  return base_ + offset;
}

// Returns -1 to carry on; the tools end with any result of 0 or more as their exit status. letter
// decides whether -e or -o is known, so the option of the other tool falls through to the refusal
// in the last branch.
int parse_options(int argc, char** argv, char letter, const char* default_dumpfile, ToolOptions* o) {
  auto usage = [] { plosk::cli::print_usage(stdout); };
  if (argc < 2) plosk::cli::refuse(8, "no sort directory");
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      o->path = a;
    } else if (a[1] == 'v' || a[1] == 'h') {
      return usage(), 8;
    } else if (a[1] == 'd') {
      o->dump = true;
      // The last argument is kept for the path, so a word after -d is the dump file if something
      // still follows it. "-d out dir" writes to out; "-d dir" takes the default name and leaves
      // dir to be the path.
      o->dumpfile = i + 1 < argc - 1 && argv[i + 1][0] != '-' ? argv[++i] : default_dumpfile;
    } else if (a[1] == 'e' && letter == 'e') {
      o->hex = true;
    } else if (a[1] == 'o' && letter == 'o') {
      char* end = nullptr;
      const long s = std::strtol(a + 2, &end, 10);
      if (end == a + 2 || *end != '\0' || s < 0 || s > SORT_OUTPUT_STREAMS) {
        plosk::cli::refuse_as_is(8, "Output stream must be 0 to 4: %s", a);
      }
      o->stream = static_cast<int>(s);
    } else {
      plosk::cli::refuse_as_is(8, "Unknown argument -%c specified", a[1]);
    }
  }
  if (o->path.empty()) plosk::cli::refuse(8, "no sort directory");
  return -1;
}

bool attach_sort(const std::string& directory, SegmentSource& segment) {
  // A live segment is preferred. When none can be attached, the ZQdump image in the directory
  // takes its place, which lets a finished sort be listed as well.
  if (segment.attach_live(read_user_key(directory.c_str()))) return true;
  std::printf("Control segment connection error ... trying disc file ...\n");
  const std::string image = directory + "/ZQdump";
  std::string why;
  if (segment.read_image(image, &why)) {
    std::printf("Control file read from %s ...\n", image.c_str());
    return true;
  }
  std::printf("Control table not read from %s ... \n", image.c_str());
  std::fprintf(stderr, "Control table save: %s\n", why.c_str());
  return false;
}

// ---- the table ---------------------------------------------------------------------------

void print_table(const sort_cntl_struct& t, FILE* out) {
  std::fprintf(out, "Version               = %d\n\n", t.version);
  std::fprintf(out, "Buffers_start         = %d\n", t.buffers_start);
  std::fprintf(out, " Input_maxstreams     = %d\n", t.input_maxstreams);
  std::fprintf(out, " Input_streams_inuse  = %d\n", t.input_streams_inuse);
  std::fprintf(out, " Output_maxstreams    = %d\n", t.output_maxstreams);
  std::fprintf(out, " Output_streams_inuse = %d\n\n", t.output_streams_inuse);
  std::fprintf(out, " Input_trace  = %d\n", t.input_trace);
  std::fprintf(out, " Event_trace  = %d\n", t.event_trace);
  std::fprintf(out, " Output_trace = %d\n", t.output_trace);
  std::fprintf(out, " Output_style = %d\n", t.output_style);
  std::fprintf(out, " Sched_pid    = %d\n", t.scheduler_pid);
  std::fprintf(out, " Sleep_time   = %d\n\n", t.sleep_time);

  const input_stream_struct& in = t.input[0];
  std::fprintf(out, "      input stream_state    %d = %d\n", 1, in.stream_state);
  std::fprintf(out, "Current_input_buffer stream %d = %p\n", 1, as_pointer(in.current_buffer));
  for (int i = 0; i < 16; ++i) {
    std::fprintf(out, "    input_buffer_offset[%d] = 0x%x\n", i, static_cast<unsigned>(t.input_buffer_offset[i]));
    std::fprintf(out, "    input_data_length[%d]   = 0x%x\n", i, static_cast<unsigned>(t.input_data_length[i]));
  }
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    std::fprintf(out, "      output stream_state    %d = %d\n", s, t.output[s - 1].stream_state);
    std::fprintf(out, "Current_output_buffer stream %d = %p\n", s, as_pointer(t.output[s - 1].current_buffer));
  }
  // Output buffer i belongs to stream i / 4; its length line shows that
  // stream's ring slot i % 4.
  for (int i = 0; i < 16; ++i) {
    std::fprintf(out, "    output_buffer_offset[%d] = 0x%x\n", i, static_cast<unsigned>(t.output_buffer_offset[i]));
    std::fprintf(out, "    output_data_length[%d]   = 0x%x\n", i,
                 static_cast<unsigned>(t.output_data_length[i / 4][i % 4]));
  }

  std::fprintf(out, "    event_command %d  ... data %x stream %d\n", t.event_command,
               static_cast<unsigned>(t.event_command_data), t.event_command_stream);
  std::fprintf(out, "    event_command_message <%s>\n\n", text(t.event_command_message).c_str());
  std::fprintf(out, "    input_command %d  ... data %x stream %d\n", t.input_command,
               static_cast<unsigned>(t.input_command_data), t.input_command_stream);
  std::fprintf(out, "    input_command_message <%s>\n\n", text(t.input_command_message).c_str());
  std::fprintf(out, "    output_command %d  ... data %x stream %d\n", t.output_command,
               static_cast<unsigned>(t.output_command_data), t.output_command_stream);
  std::fprintf(out, "    output_command_message <%s>\n\n", text(t.output_command_message).c_str());
  std::fprintf(out, "    scheduler_command_message <%s>\n\n", text(t.scheduler_command_message).c_str());

  std::fprintf(out, "Stream %d: Data records ...\n", 1);
  std::fprintf(out, "  input[%d].data_record.vol_name    <%s>\n", 0, text(in.data_record.vol_name).c_str());
  std::fprintf(out, "  input[%d].data_record.file_name   <%s>\n", 0, text(in.data_record.file_name).c_str());
  std::fprintf(out, "  input[%d].data_record.start_block %d end_block %d\n", 0, in.data_record.start_block,
               in.data_record.end_block);
  std::fprintf(out, "Stream %d Input device <%s>\n\n", 1, text(in.device).c_str());
  for (int k = 0; k < SORT_OUTPUT_STREAMS; ++k) {
    const output_stream_struct& o = t.output[k];
    std::fprintf(out, "  output[%d].data_record.vol_name    <%s>\n", k, text(o.data_record.vol_name).c_str());
    std::fprintf(out, "  output[%d].data_record.file_name   <%s>\n", k, text(o.data_record.file_name).c_str());
    std::fprintf(out, "  output[%d].data_record.start_block %d end_block %d\n", k, o.data_record.start_block,
                 o.data_record.end_block);
    std::fprintf(out, "Stream %d Output device <%s>\n", k + 1, text(o.device).c_str());
  }
  std::fprintf(out, "\n");

  std::fprintf(out, "Input  stream %d Statistics ... ", 1);
  std::fprintf(out, "  blocks_processed  = %lld\n", static_cast<long long>(in.blocks_processed));
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    std::fprintf(out, "Output stream %d Statistics ... ", s);
    std::fprintf(out, "  blocks_processed  = %lld\n", static_cast<long long>(t.output[s - 1].blocks_processed));
  }
  const statistics_record& st = t.event_statistics;
  std::fprintf(out, "Event stream 1 statistics ... blocks_input %lld output %lld\n",
               static_cast<long long>(st.blocks_read1), static_cast<long long>(st.blocks_output1));
  std::fprintf(out, "Event stream 1 statistics ... events_input %lld output %lld\n",
               static_cast<long long>(st.events_read1), static_cast<long long>(st.events_output1));
  std::fprintf(out, "\nEvent statistics ... bad_starts %lld no_ends %lld no_blockend %lld bad_data %lld\n\n",
               static_cast<long long>(st.bad_startevent), static_cast<long long>(st.no_endevent),
               static_cast<long long>(st.no_blockend), static_cast<long long>(st.unexpected_data));
  // The statistics have a separately named counter for each output stream. These arrays let the
  // loop pick them by number, so they must have SORT_OUTPUT_STREAMS entries.
  const int64_t blocks[4] = {st.blocks_output1, st.blocks_output2, st.blocks_output3, st.blocks_output4};
  const int64_t events[4] = {st.events_output1, st.events_output2, st.events_output3, st.events_output4};
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    std::fprintf(out, "Output stream %d Statistics ... ", s);
    std::fprintf(out, "... blocks_output %lld events_output %lld\n", static_cast<long long>(blocks[s - 1]),
                 static_cast<long long>(events[s - 1]));
  }
  std::fprintf(out, "\n    agptr.autogain_requested %d initflag %d\n\n", t.agptr.autogain_requested,
               t.agptr.init_autogain_flag);
}

void print_event_hex(const SegmentSource& segment, const sort_cntl_struct& t, FILE* out) {
  const event_stream_struct& ev = t.event[0];
  std::fprintf(out, "Event stream 1: eventstart %p eventend %p eventptr %p\n", as_pointer(ev.eventstart),
               as_pointer(ev.eventend), as_pointer(ev.eventptr));
  if (segment.at(ev.eventstart, 2) == nullptr) {
    std::fprintf(out, "Event start outside the control segment: no dump\n");
    return;
  }
  // 64 words before the read position, not before the event's start.
  uint32_t from = ev.eventstart;
  // Starts 128 bytes before the read position if the event has that much before it. With eventptr
  // 200 bytes past eventstart the dump begins at +0048; with 100 it begins at the event's start.
  if (segment.at(ev.eventptr, 0) != nullptr && ev.eventptr >= ev.eventstart + 128) from = ev.eventptr - 128;
  const uint32_t end = SORT_CONTROL_ADDRESS + SORT_CONTROL_SIZE;
  const uint8_t* p = segment.at(from, 0);
  for (int line = 0; line < 16 && from + 32 * static_cast<uint32_t>(line) + 32 <= end; ++line) {
    uint16_t w[16];
    std::memcpy(w, p + 32 * line, sizeof w);
    std::fprintf(out, "+%04x %04x%04x %04x%04x %04x%04x %04x%04x", from - ev.eventstart + 32 * line, w[0], w[1], w[2],
                 w[3], w[4], w[5], w[6], w[7]);
    std::fprintf(out, " %04x%04x %04x%04x %04x%04x %04x%04x\n", w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15]);
  }
}

// ---- names -----------------------------------------------------------------------------------

bool Names::add_line(const std::string& whole) {
  if (entries_.size() >= kMostEntries) return false;
  const std::string line = whole.substr(0, 79);
  char keyword[80] = "", name[80] = "";
  int a = 0, b = 0;
  Entry e{};
  if (std::sscanf(line.c_str(), "%79s", keyword) != 1) return false;
  // Three forms are known, such as "word 12 name", "group 3 0 name" and "extgroup 3 0 name", where
  // the second number is the item in the group. For a word b stays 0. Lines of another shape give
  // false, and load passes over them.
  if (std::strcmp(keyword, "word") == 0) {
    if (std::sscanf(line.c_str(), "%79s %d %79s", keyword, &a, name) != 3) return false;
    e.kind = WORD;
  } else if (std::strcmp(keyword, "group") == 0 || std::strcmp(keyword, "extgroup") == 0) {
    if (std::sscanf(line.c_str(), "%79s %d %d %79s", keyword, &a, &b, name) != 4) return false;
    e.kind = keyword[0] == 'g' ? GROUP : EXTGROUP;
  } else {
    return false;
  }
  e.a = a;
  e.b = b;
  e.name.assign(name, strnlen(name, 47));
  for (char& c : e.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  entries_.push_back(std::move(e));
  return true;
}

void Names::load(const std::string& path) {
  // The old names go even when the file cannot be opened; lookups then answer with their "unknown"
  // texts and decoding goes on without names.
  entries_.clear();
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) add_line(line);
}

std::string Names::word(int number) const {
  for (const Entry& e : entries_)
    if (e.kind == WORD && e.a == number) return e.name;
  return "unknown word";
}

std::string Names::group(Kind kind, int number) const {
  // The name is taken from the first entry with this group number, up to the bracket, so "ge[0]"
  // gives "ge". Without a bracket find returns npos and the name is kept whole.
  for (const Entry& e : entries_)
    if (e.kind == kind && e.a == number) return e.name.substr(0, e.name.find('['));
  return "unknown group";
}

std::string Names::item(Kind kind, int group, int item) const {
  for (const Entry& e : entries_)
    if (e.kind == kind && e.a == group && e.b == item) return e.name;
  return "unknown item";
}

// ---- buffers ----------------------------------------------------------------------------------

void decode_words(const uint16_t* w, size_t count, const Names& names, FILE* out) {
  // A first word of 0 counts as an empty buffer. Otherwise i stands at the next unread word, and
  // each branch of the walk moves it on before the loop looks again. Offsets are printed in bytes,
  // two to a word.
  if (count == 0 || w[0] == 0) {
    std::fprintf(out, "No data in buffer\n");
    return;
  }
  auto at = [](size_t i) { return static_cast<unsigned>(2 * i); };
  size_t i = 0;
  // A buffer may begin inside an event, so what precedes the first start token is listed as bare
  // words, without trying to group it.
  for (; i < count && w[i] != 0xFFFF; ++i) std::fprintf(out, "+%04x:  %04x\n", at(i), w[i]);
  for (int listed = 0; i < count && listed < 10000; ++listed) {
    const uint16_t v = w[i];
    if (v == 0xFFFF) {
      std::fprintf(out, "\n+%04x:  %04x  Event start token\n", at(i), v);
      if (++i >= count) break;
      const uint16_t length = w[i];
      std::fprintf(out, "+%04x:  %04x  Event length %d\n", at(i), length, length);
      ++i;
      if (length == 0) break;
      continue;
    }
    // The top two bits choose the form: 0 is a number followed by one data word, 1 a group, 2 and
    // 3 an extended group. The start token has both bits set as well, so its test has to come
    // first.
    switch (v >> 14) {
      case 0:
        std::fprintf(out, "+%04x:  %04x  Word %6d\n", at(i), v, v);
        if (++i >= count) break;
        std::fprintf(out, "+%04x:  %04x  Data %6d    %s\n", at(i), w[i], w[i], names.word(v).c_str());
        ++i;
        break;
      case 1: {
        // The low byte is the group number and the six bits above it the count: 0x4203 is group 3
        // with 2 data words.
        const int g = v & 0xff, n = (v >> 8) & 0x3f;
        std::fprintf(out, "+%04x:  %04x  Group %3d Length %3d   %s\n", at(i), v, g, n,
                     names.group(Names::GROUP, g).c_str());
        ++i;
        for (int k = 0; k < n && i < count; ++k, ++i)
          std::fprintf(out, "+%04x:  %04x  Data %6d            %s\n", at(i), w[i], w[i],
                       names.item(Names::GROUP, g, k).c_str());
        // A group fills an even number of words. The header and 2 data words make 3, so an even
        // count brings one padding word.
        if (n % 2 == 0 && i < count) {
          std::fprintf(out, "+%04x:  %04x  padding word\n", at(i), w[i]);
          ++i;
        }
        break;
      }
      default: {
        const size_t header = i;
        if (i + 1 >= count) {
          i = count;
          break;
        }
        const bool short_form = (v >> 14) == 2;  // count in the word, number next
        // 0x8005 followed by 7 is group 7 with 5 data words; 0xC007 followed by 5 says the same in
        // the other form.
        const int number = short_form ? w[i + 1] : v & 0x3fff;
        const int n = short_form ? v & 0x3fff : w[i + 1];
        i += 2;
        std::fprintf(out, "+%04x:  %04x  Extended Group %4d Length %4d   %s\n", at(header), v, number, n,
                     names.group(Names::EXTGROUP, number).c_str());
        // A longer group is shown by its first 16 bytes alone. The copy stops at the end of the
        // buffer and leaves the rest zero. Bytes are printed in memory order, so on a
        // little-endian machine each pair is swapped against the words listed elsewhere.
        if (n > (short_form ? 15 : 64)) {
          uint8_t b[16] = {};
          std::memcpy(b, w + i, std::min<size_t>(16, 2 * (count - i)));
          std::fprintf(out,
                       "+%04x:        Data %02x%02x %02x%02x %02x%02x %02x%02x %02x%02x %02x%02x %02x%02x %02x%02x "
                       "...\n",
                       at(i), b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                       b[14], b[15]);
          // Skips data and padding at once, 101 data words taking 102 places, and stops at count
          // when the group claims more than is left.
          i = std::min(count, i + static_cast<size_t>(n) + (n % 2 != 0 ? 1 : 0));
        } else {
          for (int k = 0; k < n && i < count; ++k, ++i)
            std::fprintf(out, "+%04x:  %04x  Data %6d                 %s\n", at(i), w[i], w[i],
                         names.item(Names::EXTGROUP, number, k).c_str());
          // Two header words leave the sum even, so here it is an odd count that brings the
          // padding.
          if (n % 2 != 0 && i < count) {
            std::fprintf(out, "+%04x:  %04x  padding word\n", at(i), w[i]);
            ++i;
          }
        }
        break;
      }
    }
  }
}

void decode_buffer(const SegmentSource& segment, const sort_cntl_struct& t, int stream, const Names& names, FILE* out) {
  constexpr size_t kData = 65536, kHeader = 24;
  uint32_t address = 0;
  size_t words = 32768;
  if (stream == 0) {
    int slot = t.event_buffer_ready_start;
    if (slot < 0 || slot >= SORT_RING_SLOTS) {
      std::fprintf(out, "Event ring index %d outside the ring\n", slot);
      return;
    }
    // With start and end equal nothing is waiting, so the slot before is used, the last one the
    // ring moved past. Before slot 0 comes the last slot of the ring.
    if (slot == t.event_buffer_ready_end) slot = slot == 0 ? SORT_RING_SLOTS - 1 : slot - 1;
    address = t.event_buffer_ready[slot];
    if (address == 0) {
      std::fprintf(out, "No event buffer!\n");
      return;
    }
    const int length = t.event_data_length[slot];
    const int n = length / 2;
    // length is in bytes, so 40000 gives 20000 words. With 9 words or fewer the whole 32768 are
    // decoded, and a larger length is held to 32768, the size of the copy made below.
    words = n <= 9 ? 32768 : std::min(32768, n);
    std::fprintf(out, "Input Buffer %d len %d (event start=%p end=%p ptr=%p) ...\n", slot, length, as_pointer(address),
                 as_pointer(address + kHeader + static_cast<uint32_t>(length)), as_pointer(address + kHeader));
  } else {
    // stream is used as an index without a test here, so the caller must keep it between 0 and
    // SORT_OUTPUT_STREAMS, as parse_options does.
    int slot = t.output_buffer_ready_start[stream - 1];
    if (slot < 0 || slot >= SORT_OUTPUT_RING_SLOTS) {
      std::fprintf(out, "Output ring index %d of stream %d outside the ring\n", slot, stream);
      return;
    }
    if (slot == t.output_buffer_ready_end[stream - 1]) slot = slot == 0 ? SORT_OUTPUT_RING_SLOTS - 1 : slot - 1;
    address = t.output_buffer_ready[stream - 1][slot];
    if (address == 0) {
      std::fprintf(out, "No buffer for stream %d\n", stream);
      return;
    }
    std::fprintf(out, "Output Stream %d: Buffer %d addr %p len %d ...\n", stream, slot, as_pointer(address + kHeader),
                 static_cast<int>(kData));
  }
  // A buffer lies in the buffer area, its header and 64 KiB of data inside
  // the segment.
  const uint8_t* data = segment.at(address + kHeader, kData);
  // at covers the end of the segment; the second test refuses addresses that fall into the control
  // table before the buffer area.
  if (data == nullptr || address < SORT_CONTROL_ADDRESS + SORT_BUFFERS_START) {
    std::fprintf(out, "Buffer address %p is not inside the control segment's buffers\n", as_pointer(address));
    return;
  }
  // Decoding from a copy keeps a live sort from changing a word between its test and the line
  // printed for it.
  std::vector<uint16_t> work(kData / 2);
  std::fprintf(out, "Copy from %p to %p len %d ...\n", as_pointer(address + kHeader), static_cast<void*>(work.data()),
               static_cast<int>(kData));
  std::memcpy(work.data(), data, kData);
  decode_words(work.data(), words, names, out);
}

}  // namespace zqdump
