// sasclient: a command-line client of the spectrum access protocol, for
// operators and tests.  Prints the status number and text, the reply's
// fields and, after a failure, the server's error report.
//
//   sasclient [-H host] [-p port] [-P program] [-n | -u uid [-g gid] [-m machine]]
//             [-t seconds] [-e host|little|big] command arguments...
//
// Capabilities are given and printed as 16 hexadecimal digits.  Lists of
// bases, ranges, grouping factors and values are comma-separated.  The
// values of a write are sent in the byte order -e chooses (this host's by
// default), marked in bit 8 of the type word as the protocol asks.
#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plosk_cli.h"
#include "sas_clnt.h"
#include "sas_protocol.h"
#include "spectrum_header.h"

namespace {

// Turns a command line into a call of the spectrum access protocol over UDP and prints the reply.
// main reads the options, resolves the host, builds the RPC client and its credentials, then runs
// the branch for the command, which fills an argument structure from the words, calls through the
// shared client and prints the result. Branches that take a capability also keep it in
// current_cap, so that report() can ask the server for its error text after a failure. The exit
// status is 0 for SAS_OK, 1 for another server status and 3 when the RPC itself fails.
const char* kUsage =
    "usage: sasclient [-H host] [-p port] [-P program] [-n | -u uid [-g gid] [-m machine]] [-t seconds]\n"
    "                 [-e host|little|big] command arguments...\n"
    "commands:\n"
    "  null\n"
    "  auth USER PASSWORD [MODE]\n"
    "  unauth CAP\n"
    "  error CAP\n"
    "  create CAP PATH DIM BASES RANGES LAYOUT1 TYPE1 [LAYOUT2 TYPE2]\n"
    "  delete CAP PATH\n"
    "  lookup CAP PATH\n"
    "  rdstr CAP PATH STYPE SNUMBER\n"
    "  wrstr CAP PATH STYPE SNUMBER TEXT\n"
    "  names CAP PATH [COOKIE [COUNT]]   (one page; PATH \"\" lists the directories of the stores)\n"
    "  read CAP PATH NUMBER OFFSET COUNT BASES RANGES TYPE [FACTORS]\n"
    "  write CAP PATH NUMBER OFFSET COUNT BASES RANGES TYPE VALUES\n"
    "  zero CAP PATH NUMBER\n"
    "  options CAP PATH NUMBER LAYOUT TYPE\n"
    "write sends its VALUES in the byte order of -e (default: this host's), and sets bit 8 (0x100)\n"
    "of TYPE for little-endian values and clears it for big-endian ones.\n";

// A command line that is not understood: what is wrong, then the usage.
[[noreturn]] void usage(const std::string& what) { plosk::cli::refuse(2, "%s", what.c_str()); }

// The range spans signed and unsigned 32-bit values, so a negative base can be typed as it is: -1
// is accepted and returned as 4294967295, the same 32 bits.
uint32_t number(const std::string& s, const char* what = "a number") {
  long long v = 0;
  if (!plosk::cli::number(s.c_str(), INT32_MIN, UINT32_MAX, &v, 0))
    plosk::cli::bad_value(2, what, s.c_str(), "not a 32-bit number");
  return static_cast<uint32_t>(v);
}

// Empty items are dropped: "1,,2" gives two strings and "" gives none. The loop runs while i <=
// size, so the last item, which has no comma after it, is still taken.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Fills all eight words first and then overwrites from the front, so a short list leaves the rest
// at `fill`: "5,6" with fill 0 gives 5,6,0,0,0,0,0,0. A ninth value is refused before anything is
// written past the array.
void eight(const std::string& s, u_int out[8], u_int fill) {
  for (int i = 0; i < 8; ++i) out[i] = fill;
  auto parts = split(s);
  if (parts.size() > 8) plosk::cli::bad_value(2, "a list", s.c_str(), "at most eight values");
  for (size_t i = 0; i < parts.size(); ++i) out[i] = number(parts[i]);
}

// The length and digit check comes first, so std::stoul sees two valid digits each time and cannot
// throw. Digits 2i and 2i+1 make byte i: "0aff..." starts with bytes 0x0a and 0xff.
void parse_cap(const std::string& hex, char cap[8]) {
  if (hex.size() != 16 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    plosk::cli::bad_value(2, "a capability", hex.c_str(), "16 hexadecimal digits");
  for (int i = 0; i < 8; ++i) cap[i] = static_cast<char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
}

std::string cap_hex(const char cap[8]) {
  std::string s;
  char b[3];
  for (int i = 0; i < 8; ++i) {
    // The cast stops sign extension. Where char is signed, byte 0x80 would otherwise format as
    // ffffff80 and be cut to "ff" by the three-byte buffer.
    snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(cap[i]));
    s += b;
  }
  return s;
}

// Keeps bytes 32 to 126 and turns the others into dots. It goes by the length n, so the text needs
// no terminating NUL.
std::string printable(const char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (p[i] >= 32 && p[i] < 127) ? p[i] : '.';
  return s;
}

// The RPC handle and the time limit that every call shares. main sets both, the limit from -t and
// the handle once the address is known, before the first call.
struct Client {
  CLIENT* clnt = nullptr;
  struct timeval timeout {5, 0};

  // Returns only when the RPC succeeded; otherwise it prints the RPC error and ends the program
  // with 3. Callers can therefore read the reply without a check, but still have to look at the
  // server's own status in it.
  void call(u_int proc, xdrproc_t xa, void* a, xdrproc_t xr, void* r) {
    enum clnt_stat st = clnt_call(clnt, proc, xa, static_cast<char*>(a), xr, static_cast<char*>(r), timeout);
    if (st != RPC_SUCCESS) {
      printf("rpc error: %s\n", clnt_sperrno(st));
      exit(3);
    }
  }
};

Client client;
// The capability of the running command, stored by take_cap. It counts only while have_cap is
// true.
char current_cap[8];
bool have_cap = false;

// Prints the status and gives the exit code, 0 for SAS_OK and 1 otherwise. After a failure with a
// capability at hand it makes a second call for the server's error report, so it has to run before
// anything else uses that capability.
int report(STAT status) {
  printf("status %d (%s)\n", static_cast<int>(status), soapsasErrMsg(status));
  if (status == SAS_OK || !have_cap) return status == SAS_OK ? 0 : 1;
  GER_ARG a{};
  memcpy(a.cap, current_cap, 8);
  GER_RTN r{};
  client.call(SAS_GENERATE_ERROR_REPORT, sas_xdrproc(xdr_GER_ARG), &a, sas_xdrproc(xdr_GER_RTN), &r);
  printf("error: %s\n", r.text ? r.text : "");
  // Releases what decoding the reply allocated, so r.text must not be used after this.
  xdr_free(sas_xdrproc(xdr_GER_RTN), reinterpret_cast<char*>(&r));
  return 1;
}

// Prints len bytes as elements of the given type, with `little` telling the order they arrived in.
// Bytes at the end that do not fill an element are left out.
void print_values(const char* data, u_int len, u_int type, bool little) {
  const int size = type <= 6 ? plosk::spectrum::kTypeSize[type] : 1;
  printf("values");
  for (u_int i = 0; i + static_cast<u_int>(size) <= len; i += static_cast<u_int>(size)) {
    uint8_t b[4];
    // Gathers one element least significant byte first. With size 2 and big-endian bytes 01 02,
    // k=0 takes the 02 and k=1 the 01; little-endian data is taken in the order it came.
    for (int k = 0; k < size; ++k) b[k] = static_cast<uint8_t>(data[i + (little ? k : size - 1 - k)]);
    uint32_t raw = 0;
    memcpy(&raw, b, static_cast<size_t>(size));
    switch (type) {
      case 0: printf(" %u", raw & 0xFF); break;
      // The narrowing cast restores the sign: raw 0xFF prints as -1 here, but as 255 under type 0.
      case 1: printf(" %d", static_cast<int8_t>(raw)); break;
      case 2: printf(" %u", raw & 0xFFFF); break;
      case 3: printf(" %d", static_cast<int16_t>(raw)); break;
      case 5: printf(" %d", static_cast<int32_t>(raw)); break;
      case 6: {
        float f;
        memcpy(&f, &raw, 4);
        printf(" %g", static_cast<double>(f));
        break;
      }
      default: printf(" %u", raw); break;
    }
  }
  printf("\n");
}

// The default for -e, and what "-e host" returns to after an earlier -e.
constexpr bool kHostLittle = std::endian::native == std::endian::little;

// The values of a write, each of the type's size, in the chosen byte order.
std::vector<char> encode_values(const std::string& list, u_int type, bool little) {
  // The type word already carries the byte-order mark in bit 8, so only the low byte may choose
  // the element size.
  const u_int t = type & 0xFF;
  const int size = t <= 6 ? plosk::spectrum::kTypeSize[t] : 1;
  std::vector<char> out;
  for (const std::string& v : split(list)) {
    uint32_t u = 0;
    if (t == 6) {
      float f = strtof(v.c_str(), nullptr);
      memcpy(&u, &f, 4);
    } else {
      u = static_cast<uint32_t>(strtoll(v.c_str(), nullptr, 0));
    }
    // The low `size` bytes of the value, least significant first or last.
    for (int k = 0; k < size; ++k) {
      // With size 2 and value 258 (0x0102), little-endian order uses shifts 0 and 8 and sends 02
      // 01; big-endian order uses 8 and 0 and sends 01 02.
      const int shift = 8 * (little ? k : size - 1 - k);
      out.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = SAS_PELLORIN_PORT;
  u_long prog = SAS_PELLORIN_PROG;
  bool no_auth = false;
  // -1 means not given. The ids are parsed as unsigned 32-bit numbers into a long, which keeps
  // them apart from this mark where long has 64 bits.
  long uid = -1, gid = -1;
  std::string machine;
  bool little = kHostLittle;
  // The refusals below pass only what is wrong, so the usage text is handed over here, ahead of
  // the first of them.
  plosk::cli::usage(argc, argv, kUsage);
  int opt;
  long long v = 0;
  // Silences getopt's own messages; the ':' and default cases report the problem instead.
  opterr = 0;
  // The leading '+' stops parsing at the command word, so later arguments such as a base of -5 are
  // not taken for options. The ':' after it makes a missing value come back as ':' rather than
  // '?'.
  while ((opt = getopt(argc, argv, "+:H:p:P:nu:g:m:t:e:")) != -1) {
    switch (opt) {
      case 'H': host = optarg; break;
      case 'p':
        if (!plosk::cli::number(optarg, 1, 65535, &v, 0))
          plosk::cli::bad_value(2, "-p", optarg, "a port is 1 to 65535");
        port = static_cast<int>(v);
        break;
      case 'P': prog = number(optarg, "-P"); break;
      case 'n': no_auth = true; break;
      case 'u': uid = number(optarg, "-u"); break;
      case 'g': gid = number(optarg, "-g"); break;
      case 'm': machine = optarg; break;
      case 't': client.timeout.tv_sec = number(optarg, "-t"); break;
      case 'e':
        if (strcmp(optarg, "host") == 0)
          little = kHostLittle;
        else if (strcmp(optarg, "little") == 0)
          little = true;
        else if (strcmp(optarg, "big") == 0)
          little = false;
        else
          plosk::cli::bad_value(2, "-e", optarg, "host, little or big");
        break;
      case ':': usage(std::string("-") + static_cast<char>(optopt) + " needs a value");
      default: usage(std::string("unknown option -") + static_cast<char>(optopt));
    }
  }
  std::vector<std::string> args(argv + optind, argv + argc);
  if (args.empty()) usage("no command");
  const std::string cmd = args[0];
  // Checked before any network work, so a mistyped command is refused without a host lookup. A new
  // command needs an entry here as well as a branch below.
  static const char* const kCommands[] = {"null",  "auth",  "unauth", "error", "create",
                                          "delete", "lookup", "rdstr", "wrstr", "names",
                                          "read",  "write", "zero",   "options"};
  if (std::find(std::begin(kCommands), std::end(kCommands), cmd) == std::end(kCommands))
    usage("unknown command " + cmd);

  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A dotted address is used directly and only other text goes to name lookup. The protocol client
  // takes an IPv4 address, so a name has to resolve to AF_INET, and its first address is used.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    struct hostent* he = gethostbyname(host.c_str());
    if (!he || he->h_addrtype != AF_INET) {
      fprintf(stderr, "sasclient: unknown host %s\n", host.c_str());
      return 2;
    }
    memcpy(&addr.sin_addr, he->h_addr_list[0], 4);
  }
  client.clnt = sasproto::udp_client(addr, prog);
  if (!client.clnt) {
    printf("rpc error: %s\n", clnt_spcreateerror("sasclient"));
    return 3;
  }
  if (no_auth) {
    client.clnt->cl_auth = authnone_create();
  } else if (uid >= 0 || !machine.empty()) {
    char local[256] = "localhost";
    // One byte less than the buffer is offered, so the zero at its end survives even if the host
    // name is cut short.
    if (machine.empty()) gethostname(local, sizeof local - 1);
    const std::string m = machine.empty() ? local : machine;
    const uid_t u = uid >= 0 ? static_cast<uid_t>(uid) : getuid();
    // The group is -g if given, else the number of -u, else the group of this process. So "-u 500"
    // alone sends 500 for both, and -m alone sends the process's own ids.
    const gid_t g = gid >= 0 ? static_cast<gid_t>(gid) : (uid >= 0 ? static_cast<gid_t>(uid) : getgid());
    client.clnt->cl_auth = authunix_create(const_cast<char*>(m.c_str()), u, g, 0, nullptr);
  } else {
    client.clnt->cl_auth = authunix_create_default();
  }

  // n counts the command word too: need(3) asks for the command and two arguments. It has to run
  // before args is indexed that far.
  auto need = [&](size_t n) {
    if (args.size() < n) usage(cmd + ": too few arguments");
  };
  // Fills the request and also keeps a copy for report(), which needs the capability after the
  // request is done with.
  auto take_cap = [&](char cap[8]) {
    parse_cap(args[1], cap);
    memcpy(current_cap, cap, 8);
    have_cap = true;
  };
  // Points into args, which must stay unchanged until the call has returned.
  auto path = [&]() { return const_cast<char*>(args[2].c_str()); };
  // The fields read and write requests share, in their argument order.
  auto window = [&](auto& a) {
    // Reads up to args[8], so the caller must have passed need(9) or more.
    take_cap(a.cap);
    a.path = path();
    a.number = number(args[3]);
    a.offset = number(args[4]);
    a.count = number(args[5]);
    eight(args[6], a.bse, 0);
    eight(args[7], a.rng, 0);
    a.type = number(args[8]);
  };

  if (cmd == "null") {
    client.call(SAS_NULL_PROC, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr,
                reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
    printf("null reply\n");
    return 0;
  }
  // Handled before the other commands because args[1] is a user name here, not a capability.
  if (cmd == "auth") {
    need(3);
    AUTH_ARG a{};
    a.id = const_cast<char*>(args[1].c_str());
    a.pass = const_cast<char*>(args[2].c_str());
    a.mode = args.size() > 3 ? number(args[3]) : 0;
    AUTH_RTN r{};
    client.call(SAS_AUTHORISE, sas_xdrproc(xdr_AUTH_ARG), &a, sas_xdrproc(xdr_AUTH_RTN), &r);
    printf("status %d (%s)\n", static_cast<int>(r.status), soapsasErrMsg(r.status));
    if (r.status == SAS_OK) printf("cap %s\n", cap_hex(r.cap).c_str());
    return r.status == SAS_OK ? 0 : 1;
  }
  need(2);
  if (cmd == "unauth" || cmd == "error") {
    UNA_ARG a{};
    take_cap(a.cap);
    if (cmd == "unauth") {
      STAT r{};
      client.call(SAS_UNAUTHORISE, sas_xdrproc(xdr_UNA_ARG), &a, sas_xdrproc(xdr_STAT), &r);
      // The capability has just been given up, so report() must not use it to ask for an error
      // report.
      have_cap = false;
      return report(r);
    }
    GER_RTN r{};
    // The same structure is encoded here as a GER_ARG, so UNA_ARG and GER_ARG have to keep the
    // same layout. The status is printed directly, as report() would answer a failure by asking
    // for this same report again.
    client.call(SAS_GENERATE_ERROR_REPORT, sas_xdrproc(xdr_GER_ARG), &a, sas_xdrproc(xdr_GER_RTN), &r);
    printf("status %d (%s)\n", static_cast<int>(r.status), soapsasErrMsg(r.status));
    printf("text %s\n", r.text ? r.text : "");
    return r.status == SAS_OK ? 0 : 1;
  }
  need(3);
  if (cmd == "create") {
    need(8);
    CRS_ARG a{};
    take_cap(a.cap);
    a.path = path();
    a.dim = number(args[3]);
    eight(args[4], a.bse, 0);
    eight(args[5], a.rng, 0);
    a.layout1 = number(args[6]);
    a.type1 = number(args[7]);
    // The second array is described only when both LAYOUT2 and TYPE2 are present, ten words with
    // the command; otherwise both words are all ones.
    a.layout2 = args.size() > 9 ? number(args[8]) : 0xFFFFFFFFu;
    a.type2 = args.size() > 9 ? number(args[9]) : 0xFFFFFFFFu;
    STAT r{};
    client.call(SAS_CREATE_SPECTRUM, sas_xdrproc(xdr_CRS_ARG), &a, sas_xdrproc(xdr_STAT), &r);
    return report(r);
  }
  if (cmd == "delete") {
    DLS_ARG a{};
    take_cap(a.cap);
    a.path = path();
    STAT r{};
    client.call(SAS_DELETE_SPECTRUM, sas_xdrproc(xdr_DLS_ARG), &a, sas_xdrproc(xdr_STAT), &r);
    return report(r);
  }
  if (cmd == "lookup") {
    LUS_ARG a{};
    take_cap(a.cap);
    a.path = path();
    LUS_RTN r{};
    client.call(SAS_LOOKUP_SPECTRUM, sas_xdrproc(xdr_LUS_ARG), &a, sas_xdrproc(xdr_LUS_RTN), &r);
    const int rc = report(r.status);
    // report() has already printed the status and any error text; the fields have a meaning only
    // after SAS_OK.
    if (r.status != SAS_OK) return rc;
    const LUS_DATA& d = r.data;
    printf("dimension %u\n", d.dim);
    printf("creation %s\n", printable(d.creation, 20).c_str());
    printf("modification %s\n", printable(d.modification, 20).c_str());
    printf("base");
    // Printed as signed, so a word of all ones shows as -1.
    for (u_int v : d.bse) printf(" %d", static_cast<int>(v));
    printf("\nrange");
    for (u_int v : d.rng) printf(" %d", static_cast<int>(v));
    printf("\ninformation 0x%08x\nannotation 0x%08x\ncalibration 0x%08x\nefficiency 0x%08x\n", d.information,
           d.annotation, d.calibration, d.efficiency);
    for (int i = 0; i < 2; ++i)
      printf("array %d layout %d type %d\n", i + 1, static_cast<int>(d.array[i].layout),
             static_cast<int>(d.array[i].type));
    printf("address 0x%08x\n", d.address);
    return 0;
  }
  if (cmd == "rdstr") {
    need(5);
    RDSTR_ARG a{};
    take_cap(a.cap);
    a.path = path();
    a.stype = number(args[3]);
    a.snumber = number(args[4]);
    RDSTR_RTN r{};
    client.call(SAS_READ_STRING, sas_xdrproc(xdr_RDSTR_ARG), &a, sas_xdrproc(xdr_RDSTR_RTN), &r);
    const int rc = report(r.status);
    // The length is the true byte count, while the text shows dots for bytes that do not print.
    if (r.status == SAS_OK) printf("length %u\ntext %s\n", r.data.len, printable(r.data.val, r.data.len).c_str());
    return rc;
  }
  if (cmd == "wrstr") {
    need(6);
    WRSTR_ARG a{};
    take_cap(a.cap);
    a.path = path();
    a.stype = number(args[3]);
    a.snumber = number(args[4]);
    // The length comes from the argument, so an empty TEXT sends zero bytes and no terminating NUL
    // is sent.
    a.data.len = static_cast<u_int>(args[5].size());
    a.data.val = const_cast<char*>(args[5].data());
    STAT r{};
    client.call(SAS_WRITE_STRING, sas_xdrproc(xdr_WRSTR_ARG), &a, sas_xdrproc(xdr_STAT), &r);
    return report(r);
  }
  if (cmd == "names") {
    RDN_ARG a{};
    take_cap(a.cap);
    a.path = path();
    a.cookje = args.size() > 3 ? number(args[3]) : 0;
    a.count = args.size() > 4 ? number(args[4]) : SAS_MAX_READ_BYTES;
    RDN_RTN r{};
    client.call(SAS_READ_NAMES, sas_xdrproc(xdr_RDN_ARG), &a, sas_xdrproc(xdr_RDN_RTN), &r);
    const int rc = report(r.status);
    if (r.status == SAS_OK) {
      // Lists the single page of this reply. Nothing here asks for the next one; the caller does
      // so with another COOKIE.
      for (RDN_LIST* e = r.ok.list; e; e = e->next)
        printf("name %s type %u cookje %u\n", e->name ? e->name : "", e->type, e->cookje);
      printf("end %s\n", r.ok.end ? "TRUE" : "FALSE");
    }
    return rc;
  }
  if (cmd == "read") {
    need(9);
    RDS_ARG a{};
    window(a);
    // Factors that are not given become 1, unlike the bases and ranges, which are filled with 0.
    eight(args.size() > 9 ? args[9] : "", a.s, 1);
    RDS_RTN r{};
    client.call(SAS_READ_SPECTRUM, sas_xdrproc(xdr_RDS_ARG), &a, sas_xdrproc(xdr_RDS_RTN), &r);
    const int rc = report(r.status);
    if (r.status == SAS_OK) {
      printf("flag 0x%08x\nlength %u\n", r.data.flag, r.data.data.len);
      // Bit 0 of the reply's flag tells whether the values are little-endian; -e has no part in
      // reading.
      print_values(r.data.data.val, r.data.data.len, a.type, (r.data.flag & 1u) != 0);
    }
    return rc;
  }
  if (cmd == "write") {
    need(10);
    WRS_ARG a{};
    window(a);
    // Bit 8 of the type word marks the order of the values sent.
    a.type = (a.type & ~0x100u) | (little ? 0x100u : 0u);
    // a.data points into this vector, so it has to live until the call returns. Its length is sent
    // in bytes, while a.count is the COUNT argument and is not derived from VALUES.
    std::vector<char> values = encode_values(args[9], a.type, little);
    a.data.len = static_cast<u_int>(values.size());
    a.data.val = values.data();
    WRS_RTN r{};
    client.call(SAS_WRITE_SPECTRUM, sas_xdrproc(xdr_WRS_ARG), &a, sas_xdrproc(xdr_WRS_RTN), &r);
    const int rc = report(r.status);
    if (r.status == SAS_OK) printf("flag 0x%08x\n", r.flag);
    return rc;
  }
  if (cmd == "zero") {
    need(4);
    ZRS_ARG a{};
    take_cap(a.cap);
    a.path = path();
    a.number = number(args[3]);
    STAT r{};
    client.call(SAS_ZERO_SPECTRUM, sas_xdrproc(xdr_ZRS_ARG), &a, sas_xdrproc(xdr_STAT), &r);
    return report(r);
  }
  if (cmd == "options") {
    need(6);
    CAO_ARG a{};
    take_cap(a.cap);
    a.path = path();
    a.number = number(args[3]);
    a.layout = number(args[4]);
    a.type = number(args[5]);
    STAT r{};
    client.call(SAS_CHANGE_ARRAY_OPTIONS, sas_xdrproc(xdr_CAO_ARG), &a, sas_xdrproc(xdr_STAT), &r);
    return report(r);
  }
  usage("unknown command " + cmd);  // not reached: the commands are checked above
}
