// The snooper's packet handlers, fragment store and stream-file publishing
// (glint_snoop.h).  Every length and offset comes from a captured frame, so
// each is checked against the bytes captured, the fragment slot and the
// stream file's slot before it is used: a frame that cannot be held whole
// drops the block it belongs to, never more.  The write index of each
// stream is kept here and only copied into the file, so a reader that
// scribbles on the header cannot move the writer outside the ring.
#include "glint_snoop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "byteorder.h"
#include "glint_stream.h"
#include "trusted_files.h"

namespace glint {

int accepts = 0;
int rejects = 0;
int debug = 0;

namespace {

using plosk::load_be16;
using plosk::load_be32;

constexpr uint32_t kId1 = 0x19062002;
constexpr uint32_t kId2 = 0x09592400;
constexpr int kLinkHeader = 32;

int nstreams = 0;
int fd[GLINT_STREAMS + 1] = {-1, -1, -1, -1, -1};
glint_stream_header* fstr[GLINT_STREAMS + 1];
int write_index[GLINT_STREAMS + 1];

// The fragment store and the assembly state of the block being collected.
std::vector<unsigned char> datafrags(static_cast<size_t>(kFragments) * kFragmentBytes);
int fragno = 0;
int hdr_stream = 1;
uint32_t hdr_offset = 0, hdr_length = 0, hdr_sequence = 0, hdr_options = 0;
uint32_t lastseq = 0;
uint32_t buf_length = 0;
uint32_t baseSequence = 0, nextSequence = 0, data_length = 0;
uint32_t thisSequence[kFragments];
uint32_t datalength[kFragments];   // TCP payload bytes of each fragment
uint32_t frag_offset[kFragments];  // where the fragment's data go in the block
uint32_t frag_length[kFragments];  // the fragment's data bytes
uint32_t data_at[kFragments];      // where the fragment's data begin in its slot

unsigned char* fragment(int i) { return datafrags.data() + static_cast<size_t>(i) * kFragmentBytes; }
unsigned char* slot(int stream, int i) {
  return reinterpret_cast<unsigned char*>(fstr[stream]) + GLINT_SLOT_OFFSET(GLINT_SLOT_BYTES, i);
}

void dump(const unsigned char* p, size_t n, bool addresses) {
  for (size_t i = 0; i < n; i += 16) {
    if (addresses) std::printf("%08zx: ", i);
    for (size_t j = i; j < i + 16 && j < n; j += 2) std::printf("%02x%02x ", p[j], j + 1 < n ? p[j + 1] : 0);
    std::printf("\n");
  }
}

int check_buffer_free() {
  const int r = __atomic_load_n(&fstr[hdr_stream]->read_index, __ATOMIC_ACQUIRE);
  if ((write_index[hdr_stream] + 1) % GLINT_SLOTS == r) {
    if (debug >= 2) std::printf("rebuild: queue full\n");
    ++rejects;
    return 0;
  }
  return 1;
}

void reset_buffer() {
  fragno = 0;
  buf_length = 0;
  if (hdr_stream >= 1 && hdr_stream <= nstreams) fstr[hdr_stream]->length[write_index[hdr_stream]] = 0;
}

void end_buffer() {
  const int w = write_index[hdr_stream];
  if (debug >= 2) std::printf("rebuild: complete buffer index %d\n", w);
  write_index[hdr_stream] = (w + 1) % GLINT_SLOTS;
  __atomic_store_n(&fstr[hdr_stream]->write_index, write_index[hdr_stream], __ATOMIC_RELEASE);
  fragno = 0;
}

void drop(uint32_t got, uint32_t expected) {
  if (debug >= 2) std::printf("*****missing fragments ***** (%u instead of %u)\n", got, expected);
  reset_buffer();
}

// Keeps the frame in fragment slot fragno: false when it is longer.
bool hold(const pcap_pkthdr* h, const u_char* frame) {
  if (h->caplen > static_cast<bpf_u_int32>(kFragmentBytes)) return false;
  std::memcpy(fragment(fragno), frame, h->caplen);
  return true;
}

// The next fragment slot; a block of more than 32 fragments is dropped.
void next_fragment() {
  if (++fragno >= kFragments) {
    if (debug >= 2) std::printf("*****too many fragments ***** (%d instead of %d)\n", fragno + 1, kFragments);
    reset_buffer();
  }
}

// A fragment goes right after what is placed, and the block stays within
// `limit`: otherwise the block is discarded and counted as a reject.
bool fits(const unsigned char* f, uint32_t offset, uint32_t length, uint32_t limit, const char* who) {
  const char* fault = nullptr;
  if (offset != buf_length) fault = "alignment";
  else if (length > limit - buf_length) fault = "overflow";
  if (fault == nullptr) return true;
  if (debug >= 2) {
    if (*fault == 'a') std::printf("%s: buf=%p data alignment, offset=%u len=%u\n", who, static_cast<const void*>(f), offset, length);
    else std::printf("rebuild: data overflow\n");
  }
  ++rejects;
  reset_buffer();
  return false;
}

// Copies the collected fragments into the stream's next slot.  `skip`
// bytes at the start of the block are not stored (the data-link header of a
// TCP block), so the slot holds the block's data without gaps.
bool rebuild(uint32_t limit, uint32_t skip, const char* who) {
  if (!check_buffer_free()) {
    reset_buffer();
    return false;
  }
  const int w = write_index[hdr_stream];
  unsigned char* to = slot(hdr_stream, w);
  buf_length = 0;
  for (int i = 0; i <= fragno; ++i) {
    const unsigned char* f = fragment(i);
    const uint32_t offset = frag_offset[i];
    const uint32_t length = frag_length[i];
    if (debug >= 3)
      std::printf("%s %d: buf=%p, offset=%u len=%u buflen %u\n", who, i, static_cast<const void*>(f), offset, length,
                  buf_length);
    if (!fits(f, offset, length, limit, who)) return false;
    buf_length = offset + length;
    if (i == 0) std::memcpy(to, f + data_at[0] + skip, length - skip);
    else std::memcpy(to + offset - skip, f + data_at[i], length);
    if (debug >= 3) std::printf("rebuild: data buffer %d fragment %d\n", w, i);
  }
  fstr[hdr_stream]->length[w] = static_cast<int32_t>(buf_length - skip);
  return true;
}

bool rebuild_udp() { return rebuild(static_cast<uint32_t>(kUdpBlockLimit), 0, "rebuild"); }

bool rebuild_tcp() {
  if (!rebuild(data_length, kLinkHeader, "rebuild_tcp")) return false;
  ++accepts;
  return true;
}

// The IPv4 header of an Ethernet II frame: its length, or 0 when the frame
// is not IPv4 or its header is not all captured.
uint32_t ip_header(const pcap_pkthdr* h, const u_char* frame) {
  if (h->caplen < 14 + 20 || load_be16(frame + 12) != 0x0800 || (frame[14] >> 4) != 4) return 0;
  const uint32_t ihl = (frame[14] & 0x0Fu) * 4u;
  return ihl >= 20 && h->caplen >= 14 + ihl ? ihl : 0;
}

bool is_snooper(pid_t pid) {
  if (pid <= 1 || pid == getpid()) return false;
  char self[PATH_MAX], other[PATH_MAX], link[64];
  const ssize_t a = readlink("/proc/self/exe", self, sizeof self - 1);
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  const ssize_t b = readlink(link, other, sizeof other - 1);
  if (a <= 0 || b <= 0) return false;
  self[a] = other[b] = '\0';
  return std::strcmp(self, other) == 0;
}

void end_snooper(pid_t pid) {
  if (kill(pid, SIGKILL) != 0) return;
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  for (int k = 0; k < 200 && readlink(link, target, sizeof target) > 0; ++k) usleep(5000);
}

}  // namespace

std::string filter_text(const std::string& source, Protocol protocol) {
  char filter_buffer[256];
  if (protocol == Protocol::kTcp)
    std::snprintf(filter_buffer, sizeof filter_buffer, "tcp and greater 90 and src host %s and tcp dst port %d",
                  source.c_str(), kPort);
  else
    std::snprintf(filter_buffer, sizeof filter_buffer,
                  "udp and greater 90 and src host %s and udp dst port %d and udp[48:4] != 0 and udp[20:4] = %d and "
                  "udp[28:4] = %d",
                  source.c_str(), kPort, kRpcProgram, kRpcProcedure);
  return filter_buffer;
}

int install_filter(pcap_t* p, const std::string& source, Protocol protocol, bpf_u_int32 mask, std::string* error) {
  bpf_program prog{};
  const std::string text = filter_text(source, protocol);
  if (pcap_compile(p, &prog, text.c_str(), 1, mask) != 0) {
    *error = pcap_geterr(p);
    return -1;
  }
  const int r = pcap_setfilter(p, &prog);
  pcap_freecode(&prog);
  if (r != 0) {
    *error = pcap_geterr(p);
    return -1;
  }
  return 0;
}

int fileInit(const std::string& prefix, int n, unsigned mode) {
  fileClose();
  constexpr size_t kBytes = GLINT_FILE_BYTES(GLINT_SLOT_BYTES);
  for (int s = 1; s <= n; ++s) {
    const std::string path = prefix + std::to_string(s);
    std::string why;
    fd[s] = plosk::files::create_file(path.c_str(), O_RDWR, mode & 0775u, why);
    if (fd[s] < 0) {
      std::fprintf(stderr, "Glint - failed to open shared file: %s\n", why.c_str());
      return -1;
    }
    if (ftruncate(fd[s], static_cast<off_t>(kBytes)) != 0) {
      std::perror("Glint - failed to truncate shared file");
      return -1;
    }
    void* at = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd[s], 0);
    if (at == MAP_FAILED) {
      std::perror("Glint - failed to mmap shared file");
      return -1;
    }
    fstr[s] = static_cast<glint_stream_header*>(at);
    const pid_t old = fstr[s]->writer_pid;
    if (old != 0 && is_snooper(old)) end_snooper(old);
    write_index[s] = 0;
    __atomic_store_n(&fstr[s]->read_index, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&fstr[s]->write_index, 0, __ATOMIC_RELEASE);
    fstr[s]->writer_pid = getpid();
    nstreams = s;
  }
  return 0;
}

void fileClose() {
  for (int s = 1; s <= GLINT_STREAMS; ++s) {
    if (fstr[s] != nullptr) munmap(fstr[s], GLINT_FILE_BYTES(GLINT_SLOT_BYTES));
    if (fd[s] >= 0) close(fd[s]);
    fstr[s] = nullptr;
    fd[s] = -1;
  }
  nstreams = 0;
}

void reset_state() {
  fragno = 0;
  buf_length = 0;
  lastseq = 0;
  hdr_stream = 1;
}

void process_packet_udp(u_char*, const pcap_pkthdr* h, const u_char* frame) {
  const uint32_t ihl = ip_header(h, frame);
  const uint32_t args = 14 + ihl + 8 + 40;
  const uint32_t data = args + 28;
  if (ihl == 0 || h->caplen < data || nstreams == 0) return;
  const int stream = static_cast<int>(load_be32(frame + args));
  hdr_options = load_be32(frame + args + 12);
  hdr_sequence = load_be32(frame + args + 16);
  hdr_offset = load_be32(frame + args + 20);
  hdr_length = load_be32(frame + args + 24);
  if (debug >= 3) {
    dump(frame + 14, h->caplen - 14 < 128 ? h->caplen - 14 : 128, false);
    std::printf("process_packet_udp: i=%d, buf=%p, offset=%u, seq=%u, opt=%x\n", fragno,
                static_cast<const void*>(fragment(fragno)), hdr_offset, hdr_sequence, hdr_options);
  }
  // A stream this snooper does not write: not a block of ours.
  if (stream < 1 || stream > nstreams) return;
  if (fragno == 0 && hdr_offset != 0) return;
  if (hdr_offset == 0) {
    hdr_stream = stream;
    if (!check_buffer_free()) return drop(hdr_sequence, lastseq + 1);
    reset_buffer();
  } else if (hdr_sequence != lastseq + 1 || stream != hdr_stream) {
    return drop(hdr_sequence, lastseq + 1);
  }
  // The fragment's data must be in the capture and the frame in its slot.
  if (hdr_length > h->caplen - data || !hold(h, frame)) return drop(hdr_sequence, lastseq + 1);
  frag_offset[fragno] = hdr_offset;
  frag_length[fragno] = hdr_length;
  data_at[fragno] = data;
  lastseq = hdr_sequence;
  if (hdr_options & 1u) {
    if (rebuild_udp()) end_buffer();
  } else {
    next_fragment();
  }
}

void process_packet_tcp(u_char*, const pcap_pkthdr* h, const u_char* frame) {
  const uint32_t ihl = ip_header(h, frame);
  if (ihl == 0 || nstreams == 0) return;
  const uint32_t tcp = 14 + ihl;
  if (h->caplen < tcp + 20) return;
  const uint32_t thl = (frame[tcp + 12] >> 4) * 4u;
  const uint32_t ip_total = load_be16(frame + 16);
  if (thl < 20 || ip_total < ihl + thl) return;
  const uint32_t payload = tcp + thl;
  const uint32_t length = ip_total - ihl - thl;
  if (length == 0) return;
  const uint32_t seq = load_be32(frame + tcp + 4);
  thisSequence[fragno] = seq;
  datalength[fragno] = length;
  if (debug >= 3) {
    std::printf("process_packet_tcp %d: buf=%p tcp=%p len %u data=%p\n", fragno, static_cast<const void*>(frame),
                static_cast<const void*>(frame + tcp), length, static_cast<const void*>(frame + payload));
    dump(frame, h->caplen < 128 ? h->caplen : 128, true);
    std::printf("process_packet_tcp %d: buf=%p data=%p seq=%x nextseq=%x\n", fragno, static_cast<const void*>(frame),
                static_cast<const void*>(frame + payload), seq, nextSequence);
  }
  // The whole payload must have been captured and fit a fragment slot.
  const bool whole = payload + length <= h->caplen && h->caplen <= static_cast<bpf_u_int32>(kFragmentBytes);
  if (fragno == 0) {
    baseSequence = seq;
    if (length < static_cast<uint32_t>(kLinkHeader) || h->caplen < payload + kLinkHeader) return;
    if (load_be32(frame + payload + 24) != kId1 || load_be32(frame + payload + 28) != kId2) return;
    data_length = load_be32(frame + payload + 12);
    if (debug >= 3)
      std::printf("process_packet_tcp %d: baseseq %08x id %08x %08x len %08x \n", fragno, baseSequence,
                  load_be32(frame + payload + 24), load_be32(frame + payload + 28), data_length);
    hdr_stream = 1;
    hdr_offset = 0;
    // A block whose data would not fit a slot is dropped like an overflow.
    if (data_length <= static_cast<uint32_t>(kLinkHeader) ||
        data_length > static_cast<uint32_t>(GLINT_SLOT_BYTES + kLinkHeader)) {
      if (debug >= 2) std::printf("rebuild: data overflow\n");
      ++rejects;
      return reset_buffer();
    }
    if (!check_buffer_free()) return drop(seq, nextSequence);
    reset_buffer();
    thisSequence[0] = seq;
    datalength[0] = length;
  } else if (seq != nextSequence) {
    return drop(seq, nextSequence);
  }
  if (!whole || !hold(h, frame)) {
    if (debug >= 2) std::printf("process_packet_tcp: segment not captured whole (%u of %u bytes)\n", h->caplen, h->len);
    return drop(seq, nextSequence);
  }
  data_at[fragno] = payload;
  frag_offset[fragno] = seq - baseSequence;
  frag_length[fragno] = length;
  nextSequence = seq + length;
  if (debug >= 3)
    std::printf("process_packet_tcp %d: base %08x this %08x next %08x diff %08x len %08x \n", fragno, baseSequence, seq,
                nextSequence, nextSequence - baseSequence, data_length);
  if (nextSequence - baseSequence < data_length) {
    next_fragment();
  } else if (rebuild_tcp()) {
    end_buffer();
  }
}

int feed_savefile(const std::string& path, const std::string& source, Protocol protocol, std::string* error) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    *error = err;
    return -1;
  }
  if (install_filter(p, source, protocol, PCAP_NETMASK_UNKNOWN, error) != 0) {
    pcap_close(p);
    return -1;
  }
  int frames = 0;
  for (;;) {
    pcap_pkthdr* h = nullptr;
    const u_char* frame = nullptr;
    const int r = pcap_next_ex(p, &h, &frame);
    if (r == 1) {
      ++frames;
      (protocol == Protocol::kTcp ? process_packet_tcp : process_packet_udp)(nullptr, h, frame);
      continue;
    }
    if (r == PCAP_ERROR) {
      *error = pcap_geterr(p);
      frames = -1;
    }
    break;
  }
  pcap_close(p);
  return frames;
}

}  // namespace glint
