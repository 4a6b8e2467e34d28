// VKNFilter's block-file writer (the disc output channels) and reader (the
// disc input).  Output buffers carry the block header room at byte 8 and
// the data at byte 32, so a block is written without copying its data;
// input buffers receive a block with its header at byte 0 and its data at
// byte 24.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "blockfile.h"
#include "fdio.h"
#include "filter.h"
#include "trusted_files.h"

namespace vknfilter {

namespace {

int out_fd[FILTER_OUTPUT_CHANNELS] = {-1, -1, -1, -1};
int max_blocks[FILTER_OUTPUT_CHANNELS] = {0, 0, 0, 0};

int in_fd = -1;
int in_last_datalength = 0;  // data area of the last data block read: a padding block's length
// The reading of the open file has ended (its end, the record's last block,
// or a bad block): closing it then finishes it.
bool in_ended = false;
// A file closed before its reading ended (a STOP): its name and the offset
// of the next block, where the next GO goes on.
std::string in_path;
std::string resume_path;
off_t resume_at = -1;

// Filler of the blocks' tails, so that the writer never reads past its buffer.
const unsigned char zeros[blockfile::kMaxBlock] = {};

RunInfo& current_out(int ch) {
  int r = sd->CurrentOutRunInfoRecord[ch];
  if (r < 0 || r >= FILTER_RUNINFO) r = 0;
  return sd->OutRunInfo[ch][r];
}

bool record_done(const RunInfo& r) { return r.start_block != 0 && r.start_block >= r.end_block; }

}  // namespace

RunInfo& current_in() {
  int r = input_record_index;
  if (r < 0 || r >= FILTER_RUNINFO) r = 0;
  return sd->InRunInfo[r];
}

int disc_max_blocks(int outputfilesize, int outputbuffersize) {
  if (outputbuffersize <= 0) return 0;
  const int64_t room = (static_cast<int64_t>(outputfilesize) << 30) - 65536;
  const int64_t n = room / outputbuffersize;
  return n < 0 ? 0 : n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

int get_next_disc_output_record(int ch) {
  sd->NewOutRunInfoRecords[ch] = 0;
  const int n = sd->NOutRunInfoRecords[ch];
  if (n <= 0) return 0;
  int r = 0;
  while (r < n && r < FILTER_RUNINFO && record_done(sd->OutRunInfo[ch][r])) ++r;
  if (r >= n || r >= FILTER_RUNINFO) return 0;
  RunInfo& rec = sd->OutRunInfo[ch][r];
  if (debug_on())
    std::printf("Get_next_disc_output_record; Channel %d Record=%d start %d end %d ... \n", ch, r,
                rec.start_block, rec.end_block);
  rec.assigned = 1;
  sd->CurrentOutRunInfoRecord[ch] = r;
  const std::string name = std::string(rec.file_name, strnlen(rec.file_name, sizeof rec.file_name)) + "_" +
                           std::to_string(r);
  if (name.size() >= sizeof sd->OutChannel[ch].filename) {
    std::printf("Output: channel %d file name too long: %s\n", ch, name.c_str());
    return 0;
  }
  std::memcpy(sd->OutChannel[ch].filename, name.c_str(), name.size() + 1);
  // The next slot takes a fresh copy: the file that follows when this one
  // fills.  A full table has no slot left, and the channel ends with it.
  if (r + 1 < FILTER_RUNINFO) {
    RunInfo& next = sd->OutRunInfo[ch][r + 1];
    next = RunInfo{};
    std::memcpy(next.vol_name, rec.vol_name, sizeof next.vol_name);
    std::memcpy(next.file_name, rec.file_name, sizeof next.file_name);
    next.start_block = rec.start_block;
    next.end_block = rec.end_block;
    next.writer_uid = rec.writer_uid;
    if (r + 2 > sd->NOutRunInfoRecords[ch]) sd->NOutRunInfoRecords[ch] = r + 2;
  } else {
    std::printf("Output: channel %d run record table full (%d files)\n", ch, FILTER_RUNINFO);
  }
  return 1;
}

int disc_output_handler_open(int ch) {
  if (out_fd[ch] >= 0) ::close(out_fd[ch]);
  // The name comes from a client: never through a link, never into
  // another user's file.
  // With the rights of whoever named the record: a user may not have the
  // filter write where they could not.
  std::string why = "cannot take the rights of the record's writer";
  {
    const int r = sd->CurrentOutRunInfoRecord[ch];
    const uint32_t writer = r >= 0 && r < FILTER_RUNINFO ? sd->OutRunInfo[ch][r].writer_uid : 0;
    plosk::files::FileRights rights(writer);
    out_fd[ch] = rights.ok() ? plosk::files::create_file(sd->OutChannel[ch].filename, O_WRONLY | O_TRUNC, 0644, why) : -1;
  }
  if (out_fd[ch] < 0) {
    std::printf("Output File open %s\n", why.c_str());
    return -1;
  }
  current_out(ch).start_block = 0;
  max_blocks[ch] = disc_max_blocks(load(sd->outputfilesize), load(sd->outputbuffersize));
  std::printf("disc_output_handler_open: max_blocks %d\n", max_blocks[ch]);
  return 0;
}

int disc_output_handler_write(int ch, void* buffer, int datalen) {
  if (out_fd[ch] < 0) return -1;
  const int size = load(sd->outputbuffersize);
  // The buffer holds size bytes, its data from byte 32: more than that room
  // would be read from past the buffer and announced in nbytes.
  if (datalen < 0 || datalen > size - 32) {
    std::printf("disc_output_handler_write: data length %d beyond the block (%d)\n", datalen, size);
    return -1;
  }
  auto* p = static_cast<unsigned char*>(buffer);
  ts_block_header h;
  std::memcpy(&h, p + 8, sizeof h);
  const int32_t blockno = h.blockno;
  h = blockfile::data_header(datalen, blockno);
  std::memcpy(p + 8, &h, sizeof h);
  // The block's length follows from its nbytes, as every reader of the
  // format finds it; a full block is the output block size.
  int length = ts_block_length(datalen);
  if (length > size) length = size;
  const int filler = length - blockfile::kHeaderSize - datalen;
  if (!blockfile::write_full(out_fd[ch], p + 8, static_cast<size_t>(blockfile::kHeaderSize + datalen)) ||
      (filler > 0 && !blockfile::write_full(out_fd[ch], zeros, static_cast<size_t>(filler)))) {
    std::printf("disc_output_handler_write: %s\n", std::strerror(errno));
    return -1;
  }
  RunInfo& rec = current_out(ch);
  ++rec.start_block;
  // The file is complete: 0 says the block is in it and the next goes to
  // the channel's next file; -1 alone means the block was not written.
  if (rec.start_block >= max_blocks[ch]) return 0;
  return 1;
}

int disc_output_handler_close(int ch) {
  if (out_fd[ch] >= 0) {
    ::close(out_fd[ch]);
    out_fd[ch] = -1;
    RunInfo& rec = current_out(ch);
    rec.end_block = rec.start_block;
  }
  return 0;
}

void disc_input_forget_stop() {
  resume_path.clear();
  resume_at = -1;
}

int disc_input_handler_open(const char* path) {
  if (in_fd >= 0) return 0;
  in_fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) {
    char text[400];
    std::snprintf(text, sizeof text, "VKNfilter Input File open %s: %s", path, std::strerror(errno));
    std::printf("%s\n", text);
    eb::logMessage(5, "VKNFilter", text, "");
    return -1;
  }
  in_path = path;
  in_ended = false;
  const RunInfo& rec = current_in();
  if (resume_at >= 0 && resume_path == in_path) {
    // The file a STOP closed: on at the block after the last one read.
    const off_t at = resume_at;
    disc_input_forget_stop();
    if (::lseek(in_fd, at, SEEK_SET) != at) {
      std::printf("Input: cannot position %s at byte %lld: %s\n", path, static_cast<long long>(at),
                  std::strerror(errno));
      return -1;
    }
    std::printf("Input: %s goes on at block %d\n", path, rec.start_block);
  } else if (input_wildcard_index == 0 && rec.start_block >= 2) {
    const off_t at = static_cast<off_t>(rec.start_block - 1) * 65536;
    if (::lseek(in_fd, at, SEEK_SET) != at) {
      std::printf("Input: cannot position %s at block %d: %s\n", path, rec.start_block, std::strerror(errno));
      return -1;
    }
  }
  store(sd->inputbufferoffset, 24);
  return 0;
}

namespace {

// One data block of the open file (padding blocks skipped); -1 at its end.
int read_block(void* buffer) {
  const RunInfo& rec = current_in();
  if (record_done(rec)) return -1;
  if (in_fd < 0) return -1;
  auto* p = static_cast<unsigned char*>(buffer);
  // The input buffers hold at least one block of the largest kind.
  const int room = load(sd->inputbuffersize);
  for (;;) {
    const ssize_t got = blockfile::read_full(in_fd, p, blockfile::kHeaderSize);
    if (got == 0) return -1;
    if (got < 0) {
      std::printf("Input File read - block %d: %s\n", rec.start_block, std::strerror(errno));
      return -1;
    }
    if (got < blockfile::kHeaderSize) return -1;
    ts_block_header h;
    std::memcpy(&h, p, sizeof h);
    if (std::memcmp(h.name, TS_BLOCK_PADDING_NAME, 8) == 0) {
      if (in_last_datalength > 0 && ::lseek(in_fd, in_last_datalength, SEEK_CUR) < 0) return -1;
      continue;
    }
    if (std::memcmp(h.name, "WUXA", 4) != 0) return -1;
    if (h.TSEndian != 1) {
      const auto* w = reinterpret_cast<const uint32_t*>(p);
      std::printf("%s\n", blockfile::kBadHeaderFormat);
      std::printf("Header %d: %08x %08x %08x %08x %08x %08x \n", static_cast<int>(counter(STAT_INPUT_BLOCKS)),
                  w[0], w[1], w[2], w[3], w[4], static_cast<uint32_t>(h.nbytes));
      return -1;
    }
    const int L = ts_block_length(h.nbytes);
    const int area = L - blockfile::kHeaderSize;
    // A count that does not fit its block (or the buffer) is a bad block:
    // delivering it would hand on bytes that were never read.
    if (h.nbytes < 0 || h.nbytes > area || L > room) {
      std::printf("Input: bad block, nbytes %d in a block of %d (buffer %d)\n", h.nbytes, L, room);
      return -1;
    }
    const ssize_t d = blockfile::read_full(in_fd, p + blockfile::kHeaderSize, static_cast<size_t>(area));
    if (d != area) {
      if (debug_level() > 1) std::printf("Input: disc file read ret %d errno %d\n", static_cast<int>(d), errno);
      return -1;
    }
    if (debug_level() > 1)
      std::printf("Input: discfileread %08x readlen %d\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(p + blockfile::kHeaderSize)), area);
    in_last_datalength = area;
    if (h.DataEndian == blockfile::kSameOrder) return h.nbytes & 0xfff8;
    if (h.DataEndian == blockfile::kOtherOrder) {
      blockfile::swap_items({p + blockfile::kHeaderSize, static_cast<size_t>(h.nbytes / 8 * 8)}, 8);
      if (debug_on()) std::printf("Word-swapped ...\n");
      return h.nbytes & 0xfff8;
    }
    return -1;
  }
}

}  // namespace

int disc_input_handler_read(void* buffer, int /*length*/) {
  const int n = read_block(buffer);
  if (n < 0) in_ended = true;
  return n;
}

int disc_input_handler_close() {
  if (in_fd >= 0) {
    RunInfo& rec = current_in();
    if (!in_ended) {
      // Closed before its end (a STOP): the next GO reads this file on from
      // the next block, the record stays open and a list stays at this file.
      resume_at = ::lseek(in_fd, 0, SEEK_CUR);
      if (resume_at >= 0) {
        resume_path = in_path;
        if (input_wildcard_index > 0) --input_wildcard_index;
      }
    } else if (rec.end_block == 2147483647 && input_wildcard_index == 0) {
      rec.end_block = rec.start_block;
    }
    ::close(in_fd);
    in_fd = -1;
    std::printf("Disc_input_handler_close; start %d end %d ... \n", rec.start_block, rec.end_block);
  }
  return 0;
}

}  // namespace vknfilter
