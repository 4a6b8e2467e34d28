// The disc reader: kind detection at the open (a bzip2 trial read, the gzip
// magic, "WUXACOMP", else plain), block reads for each kind, and the
// wildcard list of a record's directory.
//
// The open file is held in one record of its own (kind, descriptor, zlib
// and bzip2 handles), so that a handle that is not the open file's is
// refused and a close after a failed read (which has closed the file
// already) does nothing.
#include "discfile.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "czblock.h"
#include "fdio.h"
#include "filematch.h"
#include "sort_input_plugin.h"
#include "zqcommon.h"

static_assert(DISC_CZ_MAX_PAYLOAD == cz::kMaxPayload, "work buffer sized for the longest payload");
static_assert(DISC_CZ_WORK_SIZE == cz::kMaxPayload + cz::kPayloadSlack, "and the decoder's slack");

extern "C" {

char discfname[DISCFNAME_SIZE] = "";
int gz_compressed = 0;
int bz_compressed = 0;
int cz_compressed = 0;
intptr_t discfd = -1;

char wildcard_directory[WILDCARD_DIRECTORY_SIZE] = "";
char wildcard_filepattern[WILDCARD_PATTERN_SIZE] = "";
char wildcard_files[WILDCARD_MAX_FILES][WILDCARD_NAME_SIZE];
int nwildcard_files = 0;
int wildcard_filename = 0;

}  // extern "C"

namespace {

enum class Kind { kNone, kPlain, kCz, kGzip, kBzip2 };

// kind decides which of the other members mean something, and a default-made OpenFile stands for
// no open file. Closing assigns a fresh one, so no handle of the last file can be used again.
struct OpenFile {
  Kind kind = Kind::kNone;
  int fd = -1;            // plain and ".cz"
  gzFile gz = nullptr;    // gzip
  FILE* bzfile = nullptr; // bzip2: the file under the stream
  BZFILE* bz = nullptr;
  int bzerror = BZ_OK;    // the last bzip2 error code
  // Set when the end of the stream is seen. libbz2 answers a further read with an error, so
  // read_bzip2 returns 0 from this flag instead.
  bool bz_ended = false;  // the bzip2 stream has ended
};
OpenFile file;

// Payload of one ".cz" block and the zero bytes after it; made once.
unsigned char cz_work[DISC_CZ_WORK_SIZE];

// The stream whose directory directory_match is scanning.
int selecting_stream = 0;

int trace_level() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

datarec* stream_record(int stream) {
  if (sort_cntl == nullptr || stream < 1 || stream > static_cast<int>(sizeof sort_cntl->input / sizeof sort_cntl->input[0]))
    return nullptr;
  return &sort_cntl->input[stream - 1].data_record;
}

void clear_kind_flags() { gz_compressed = bz_compressed = cz_compressed = 0; }

intptr_t handle_of(const OpenFile& f) {
  switch (f.kind) {
    case Kind::kGzip: return reinterpret_cast<intptr_t>(f.gz);
    // Zero is a good handle here, so callers must test for a failed open with < 0.
    case Kind::kBzip2: return 0;
    case Kind::kPlain:
    case Kind::kCz: return f.fd;
    case Kind::kNone: break;
  }
  return -1;
}

void close_open_file() {
  switch (file.kind) {
    case Kind::kGzip: gzclose(file.gz); break;
    case Kind::kBzip2: {
      int e = BZ_OK;
      // BZ2_bzReadClose frees the stream but leaves the FILE under it open, so that is closed
      // separately, after the stream that uses it.
      BZ2_bzReadClose(&e, file.bz);
      std::fclose(file.bzfile);
      break;
    }
    case Kind::kPlain:
    case Kind::kCz: ::close(file.fd); break;
    case Kind::kNone: break;
  }
  file = OpenFile{};
  clear_kind_flags();
}

// A failed read: the line goes to the sort log, the file is closed.
int read_failure(const char* text) {
  // Callers format errno and zlib's message into the text before this call, since closing may
  // change errno and frees the handle that owns the message.
  sort_message(text, 0);
  close_open_file();
  return -1;
}

// Detects the kind of `name` and opens it; the handle or -1 (nothing open).
intptr_t open_by_kind(const char* name) {
  // The record is filled in on the paths that succeed. Each failing path closes what it has opened
  // itself, so -1 leaves kind at kNone.
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return -1;
  int bzerror = BZ_OK;
  BZFILE* bz = BZ2_bzReadOpen(&bzerror, f, 0, 0, nullptr, 0);
  if (bz == nullptr || bzerror != BZ_OK) {
    if (bz != nullptr) BZ2_bzReadClose(&bzerror, bz);
    std::fclose(f);
    std::printf("BZ2 file open error %s\n", name);
    return -1;
  }
  char probe[128];
  const int got = BZ2_bzRead(&bzerror, bz, probe, sizeof probe);
  // BZ_OK means that all 128 bytes were decoded. A stream of exactly 128 bytes may report its end
  // with the same read and is accepted as well; one that ends after 100 bytes is not taken as
  // bzip2.
  const bool is_bzip2 = bzerror == BZ_OK || (bzerror == BZ_STREAM_END && got == static_cast<int>(sizeof probe));
  int closeerror = BZ_OK;
  BZ2_bzReadClose(&closeerror, bz);
  if (is_bzip2) {
    // The trial has consumed the start of the file, so the real stream needs both the rewind and a
    // new handle.
    std::rewind(f);
    bz = BZ2_bzReadOpen(&bzerror, f, 0, 0, nullptr, 0);
    if (bz == nullptr || bzerror != BZ_OK) {
      std::printf("BZ2 file open error %d\n", bzerror);
      if (bz != nullptr) BZ2_bzReadClose(&closeerror, bz);
      std::fclose(f);
      return -1;
    }
    std::printf("BZ2 file detected %s\n", name);
    file.kind = Kind::kBzip2;
    file.bzfile = f;
    file.bz = bz;
    bz_compressed = 1;
    return 0;
  }
  std::printf("BZ2 file reading %s ret %d  ...\n", name, bzerror);
  std::fclose(f);

  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned char magic[8];
  const ssize_t n = blockfile::read_full(fd, magic, sizeof magic);
  // Empty and one-byte files are refused. With 2 to 7 bytes the gzip test has its two bytes, and
  // the test of n further down keeps the 8-byte compare away from bytes that were not read.
  if (n < 2) {
    ::close(fd);
    return -1;
  }
  if (magic[0] == 0x1f && magic[1] == 0x8b) {
    ::close(fd);
    gzFile gz = gzopen(name, "rb");
    if (gz == nullptr) return -1;
    std::printf("Gzip file detected %s\n", name);
    file.kind = Kind::kGzip;
    file.gz = gz;
    gz_compressed = 1;
    return reinterpret_cast<intptr_t>(gz);
  }
  // The probed bytes are part of the data, so reading must start over from byte 0. A file that
  // cannot seek is refused here.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  file.fd = fd;
  if (n == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, TS_BLOCK_COMPRESSED_NAME, sizeof magic) == 0) {
    file.kind = Kind::kCz;
    cz_compressed = 1;
  } else {
    file.kind = Kind::kPlain;
  }
  return fd;
}

int read_gzip(void* buffer, int length) {
  const int n = gzread(file.gz, buffer, static_cast<unsigned>(length));
  if (n == length) return n;
  int err = Z_OK;
  const char* text = gzerror(file.gz, &err);
  if (err == Z_OK || err == Z_STREAM_END) return n;
  // A damaged or cut gzip file: what came is delivered, the next read fails.
  if (n > 0) return n;
  char line[256];
  std::snprintf(line, sizeof line, "Input discfileread: gzip file %s: %s\n", discfname, text != nullptr ? text : "read error");
  return read_failure(line);
}

int read_bzip2(void* buffer, int length) {
  if (file.bz_ended) return 0;
  int bzerror = BZ_OK;
  const int n = BZ2_bzRead(&bzerror, file.bz, buffer, length);
  file.bzerror = bzerror;
  if (bzerror == BZ_OK) return n;
  if (bzerror == BZ_STREAM_END) {
    file.bz_ended = true;
    // The end may come along with the last full block, or alone with n 0 on the read after it. Any
    // other count is an error: with length 65536, a stream of 131172 bytes gives two full blocks
    // and then fails at 100 bytes.
    if (n == 0 || n == length) {
      // Only the first bzip2 stream of a file is read: say so when more follows.
      void* unused = nullptr;
      int nunused = 0, e = BZ_OK;
      // libbz2 reads ahead, so bytes after the stream may sit in its own buffer or still be in the
      // file, and both places are looked at. The byte that fgetc consumes is not missed, as
      // bz_ended stops later reads.
      BZ2_bzReadGetUnused(&e, file.bz, &unused, &nunused);
      if (nunused > 0 || std::fgetc(file.bzfile) != EOF) {
        char line[256];
        std::snprintf(line, sizeof line, "Input discfileread: bzip2 file %s holds data after its first stream, not read\n",
                      discfname);
        sort_message(line, 0);
      }
      return n;
    }
  }
  // A stream that ends inside a block, or any bzip2 error.
  char line[256];
  std::snprintf(line, sizeof line, "Input discfileread: bzip2 file %s error %d after %d bytes\n", discfname,
                bzerror, n);
  return read_failure(line);
}

int read_cz(void* buffer, int length) {
  unsigned char header[cz::kCzHeaderSize];
  const ssize_t r = blockfile::read_full(file.fd, header, sizeof header);
  char line[256];
  if (r < 0) {
    std::snprintf(line, sizeof line, "Input discfileread: ret %d errno %d\n", -1, errno);
    return read_failure(line);
  }
  // No bytes at all is the normal end. A header cut short is reported but also ends the file with
  // 0, while a cut payload further down is an error.
  if (r < static_cast<ssize_t>(sizeof header)) {
    if (r > 0)
      std::printf("Input discfileread: %s ends inside a cz block header (%d bytes) after block %d\n", discfname,
                  static_cast<int>(r), input_blocks_read);
    return 0;
  }
  uint32_t payload = 0;
  if (cz::load_cz_header(header, &payload) != cz::CzHeader::kOk) {
    std::snprintf(line, sizeof line, "***error: bad cz compressed header format: block %d\n", input_blocks_read);
    std::memcpy(cz_work, header, sizeof header);
    std::memset(cz_work + sizeof header, 0, 64 - sizeof header);
    print_lines(cz_work, 64);
    return read_failure(line);
  }
  // Must come before the read, as payload is the number of bytes that will be placed into cz_work.
  if (payload == 0 || payload > static_cast<uint32_t>(DISC_CZ_MAX_PAYLOAD)) {
    std::snprintf(line, sizeof line, "***error: bad cz payload length %u (at most %d): block %d\n", payload,
                  DISC_CZ_MAX_PAYLOAD, input_blocks_read);
    return read_failure(line);
  }
  const ssize_t p = blockfile::read_full(file.fd, cz_work, payload);
  if (p < 0) {
    std::snprintf(line, sizeof line, "Input discfileread: ret %d errno %d\n", -1, errno);
    return read_failure(line);
  }
  if (static_cast<uint32_t>(p) < payload) {
    std::snprintf(line, sizeof line, "***error: cz block cut short (%d of %u payload bytes): block %d\n",
                  static_cast<int>(p), payload, input_blocks_read);
    return read_failure(line);
  }
  // The buffer is reused, so after a 2000-byte payload a 1000-byte one would be followed by old
  // bytes at 1000 to 1002. The decoder may look at these and must find zeros.
  std::memset(cz_work + payload, 0, cz::kPayloadSlack);
  int decoded = 0;
  const int rc = do_decompress(cz_work, static_cast<unsigned char*>(buffer), &decoded, static_cast<int>(payload),
                               length);
  if (rc != cz::kCzOk) {
    std::snprintf(line, sizeof line, "***error: cz block does not decode (%s): block %d\n",
                  rc == cz::kCzOutputFull ? "longer than the buffer" : "payload ends too soon", input_blocks_read);
    return read_failure(line);
  }
  return decoded;
}

int read_plain(void* buffer, int length) {
  const ssize_t n = blockfile::read_full(file.fd, buffer, static_cast<size_t>(length));
  if (n < 0) {
    char line[256];
    std::snprintf(line, sizeof line, "Input discfileread: ret %d errno %d\n", -1, errno);
    return read_failure(line);
  }
  if (n < length && trace_level() >= 1)
    std::printf("Input discfileread: ret %d length %d\n", static_cast<int>(n), length);
  return static_cast<int>(n);
}

int name_compare(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// The full name of the file to open into discfname; false when it does not fit.
bool set_discfname(const char* directory, const char* name) {
  // snprintf returns the length the full name needs, so 128 or more means that it was cut; 127
  // characters still fit. A cut name is cleared again below, so that it cannot be taken for a real
  // one.
  const int n = directory != nullptr ? std::snprintf(discfname, sizeof discfname, "%s/%s", directory, name)
                                     : std::snprintf(discfname, sizeof discfname, "%s", name);
  if (n >= 0 && n < static_cast<int>(sizeof discfname)) return true;
  std::printf("Input Disc: file name longer than %d characters: %s%s%s\n", DISCFNAME_SIZE - 1,
              directory != nullptr ? directory : "", directory != nullptr ? "/" : "", name);
  discfname[0] = '\0';
  return false;
}

}  // namespace

extern "C" {

int split_wildcard(const char* name) {
  wildcard_directory[0] = wildcard_filepattern[0] = '\0';
  if (name == nullptr) return -1;
  const char* slash = std::strrchr(name, '/');
  // "/data/run*" has its last slash at 5: the directory is "/data", the pattern "run*" and the
  // result 6. Both sizes are tested before either copy, and >= leaves room for the closing zero
  // byte.
  const size_t dir_length = slash != nullptr ? static_cast<size_t>(slash - name) : 0;
  const char* pattern = slash != nullptr ? slash + 1 : name;
  if (dir_length >= sizeof wildcard_directory || std::strlen(pattern) >= sizeof wildcard_filepattern) {
    std::printf("Split_Wildcard: %s does not fit (directory up to %d, pattern up to %d characters)\n", name,
                WILDCARD_DIRECTORY_SIZE - 1, WILDCARD_PATTERN_SIZE - 1);
    return -1;
  }
  std::memcpy(wildcard_directory, name, dir_length);
  wildcard_directory[dir_length] = '\0';
  std::strcpy(wildcard_filepattern, pattern);
  if (trace_level() > 1) std::printf("Split_Wildcard: directory %s pattern %s\n", wildcard_directory, wildcard_filepattern);
  return slash != nullptr ? static_cast<int>(dir_length) + 1 : 0;
}

int dir_select(const struct dirent* entry) {
  // The stream comes from selecting_stream, which directory_match sets before its scan; without a
  // valid stream nothing is selected.
  if (entry == nullptr || entry->d_name[0] == '.') return 0;
  datarec* record = stream_record(selecting_stream);
  if (record == nullptr) return 0;
  const int r = is_fileok(wildcard_filepattern, entry->d_name, record);
  if (r < 1) {
    if (trace_level() > 1) std::printf("Input stream %d NoSelect: %s ret %d\n", selecting_stream, entry->d_name, r);
    return 0;
  }
  std::printf("Input stream %d: Selected %s ret %d\n", selecting_stream, entry->d_name, r);
  return 1;
}

int directory_match(int stream) {
  selecting_stream = stream;
  // Works on the directory and pattern that split_wildcard left in the globals, so that has to run
  // first.
  nwildcard_files = 0;
  DIR* dir = opendir(wildcard_directory);
  if (dir == nullptr) {
    std::perror("Input Disc: Wildcard files directory");
    return -1;
  }
  // readdir is safe here: the stream is this thread's own.
  while (const struct dirent* entry = readdir(dir)) {
    if (dir_select(entry) == 0) continue;
    if (std::strlen(entry->d_name) >= WILDCARD_NAME_SIZE) {
      std::printf("Input Disc: wildcard file name longer than %d characters left out: %s\n", WILDCARD_NAME_SIZE - 1,
                  entry->d_name);
      continue;
    }
    // The limit applies in readdir order, before the sort, so with more than 4096 matches the
    // names kept need not be the first 4096 by name.
    if (nwildcard_files == WILDCARD_MAX_FILES) {
      std::printf("Wildcard file limit (%d) reached ... \n", WILDCARD_MAX_FILES);
      break;
    }
    std::strcpy(wildcard_files[nwildcard_files++], entry->d_name);
  }
  closedir(dir);
  // The directory gives its names in no set order; the sort is what makes wildcard_filename count
  // through them by name.
  std::qsort(wildcard_files, static_cast<size_t>(nwildcard_files), sizeof wildcard_files[0], name_compare);
  return nwildcard_files;
}

intptr_t discfileopen(int stream) {
  if (file.kind != Kind::kNone) close_open_file();
  datarec* record = stream_record(stream);
  if (record == nullptr) return -1;
  // The record's name field may be full with no zero byte in it, so the copy is one longer and
  // closed by hand.
  char record_name[sizeof record->file_name + 1];
  std::memcpy(record_name, record->file_name, sizeof record->file_name);
  record_name[sizeof record->file_name] = '\0';

  const int n = wildcard_filename;
  if (n == 1) {
    // Emptied before the steps that can fail, so that after a failed rebuild a later number finds
    // no names of the old list and gets -2.
    nwildcard_files = 0;
    const int at = split_wildcard(record_name);
    if (at < 0) return -1;
    if (is_wildcard(wildcard_directory)) {
      std::printf("Input Disc: wildcard in the directory %s not supported\n", wildcard_directory);
      return -1;
    }
    record->filename_pointer = static_cast<int16_t>(at);
    if (directory_match(stream) < 0) return -1;
    std::printf("Input Disc: %d wildcard files located ... \n", nwildcard_files);
  }
  if (n >= 1) {
    // Numbers above 1 use the list that number 1 built. With two names found, 3 gives -2, and so
    // does 1 when nothing matched.
    if (n > nwildcard_files) return -2;
    if (!set_discfname(wildcard_directory, wildcard_files[n - 1])) return -1;
  } else if (!set_discfname(nullptr, record_name)) {
    return -1;
  }

  clear_kind_flags();
  const intptr_t handle = open_by_kind(discfname);
  if (handle < 0) return -1;
  // A start block past 1 is accepted for plain files alone. The test covers a single file and the
  // first of a list; later files of a list are not held to it.
  if (n <= 1 && file.kind != Kind::kPlain && record->start_block > 1) {
    std::printf("Input: Requesting start block part way through Compressed file\n");
    close_open_file();
    return -1;
  }
  return handle;
}

int discfileread(intptr_t handle, void* buffer, int length) {
  // After a failed read kind is kNone, so further reads with the old handle give -1 too. The
  // length test also matters for gzip, where length is cast to unsigned.
  if (file.kind == Kind::kNone || handle != handle_of(file) || buffer == nullptr || length < 0) return -1;
  switch (file.kind) {
    case Kind::kGzip: return read_gzip(buffer, length);
    case Kind::kBzip2: return read_bzip2(buffer, length);
    case Kind::kCz: return read_cz(buffer, length);
    case Kind::kPlain: return read_plain(buffer, length);
    case Kind::kNone: break;
  }
  return -1;
}

void discfileclose(intptr_t handle) {
  if (file.kind == Kind::kNone || handle != handle_of(file)) return;
  close_open_file();
}

}  // extern "C"
