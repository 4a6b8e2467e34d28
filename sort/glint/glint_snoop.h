// The Glint snooper's work: the packet handlers that reassemble data blocks
// from captured frames (TCP data-link transfers, or UDP block transfers sent
// as ONC RPC calls of program 28000205 procedure 31, both to port 10305),
// the fragment store they collect in, and the stream files they publish
// complete blocks into (glint_stream.h).  The program Glint runs them on a
// live capture; tests feed them frames from pcap files.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>

namespace glint {

constexpr int kPort = 10305;
constexpr int kRpcProgram = 28000205;
constexpr int kRpcProcedure = 31;
constexpr int kSnaplen = 4200;
constexpr int kFragments = 32;
constexpr int kFragmentBytes = 4160;
constexpr int kUdpBlockLimit = 32767;  // bytes a UDP block may hold

enum class Protocol { kUdp, kTcp };

// Counters: blocks published (TCP mode only) and blocks rejected (ring full,
// rebuild failures).
extern int accepts;
extern int rejects;
extern int debug;  // trace level: lines at 2 and above

// The filter text for a source address (dotted IPv4) and protocol.
std::string filter_text(const std::string& source, Protocol protocol);

// Opens, sizes and maps stream files 1..nstreams under `prefix` (the stream
// number is appended), ends an earlier snooper that still owns one, and
// makes this process their writer: 0, or -1 after a message.  The files are
// created owner-only (mode & ~umask; `mode` must not give others write
// access) and never through a link; a file that is not a regular file of
// this user is refused.
int fileInit(const std::string& prefix, int nstreams, unsigned mode);

// Releases the mappings (the files stay as they are).
void fileClose();

// Starts the assembly afresh (no block being collected).
void reset_state();

// The handlers, with pcap_handler's signature (`user` is not used).
void process_packet_udp(u_char* user, const pcap_pkthdr* h, const u_char* frame);
void process_packet_tcp(u_char* user, const pcap_pkthdr* h, const u_char* frame);

// Installs the filter for `source` and `protocol` on `p`: 0, or -1 with
// pcap's error text in *error.
int install_filter(pcap_t* p, const std::string& source, Protocol protocol, bpf_u_int32 mask, std::string* error);

// Feeds every frame of a pcap file that passes the filter to the handler
// of `protocol`: the frames read, or -1 with *error set.
int feed_savefile(const std::string& path, const std::string& source, Protocol protocol, std::string* error);

}  // namespace glint
