// klv_fake_server: a KLV register server for the tests, on loopback.  It
// keeps resources and registers in memory and speaks both protocol versions
// (program 28000000 + port % 1000), with switches for the cases a real
// server rarely shows:
//
//   klv_fake_server [-p port] [--v1-only] [--status N] [--drop PROC]...
//                   [--endless stuck|empty|advance] [--log FILE]
//                   [--capability HEX] [--page-bytes N]
//                   [--fill RES PREFIX N] [--define RES REG VALUE]...
//
//   --v1-only      serve version 1 only (version 2 gets a version mismatch)
//   --status N     answer every procedure but the null one with status N
//   --drop PROC    never answer procedure PROC
//   --endless M    list replies never end: "stuck" repeats the first page,
//                  "empty" sends no entries, "advance" sends one new entry
//                  with a growing cookie each time
//   --log FILE     one line per request: procedure, version, capability
//                  bytes, resource, register or pattern, cookie, count
//   --capability   what a claim hands out (default 1122334455667788)
//   --page-bytes   most bytes of entries in one list reply (default 60000)
//   --fill         registers PREFIX0000.. in RES, value "v<i>", attribute
//                  "a<i>", class "c<i>"
//   --define       one register with a value
//
// A claimed resource wants its capability; an unclaimed one takes any.
// Cookies are the registers' creation numbers: a listing continues after
// the entry whose cookie it sends.
#include <fnmatch.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "klv_protocol.h"
#include "server_shell.h"

namespace {

constexpr size_t kBuffer = 65536;

struct Register {
  std::string name, value, attribute, klass;
};

struct Resource {
  std::optional<std::string> claimed;  // capability bytes of the claim
  std::map<int, Register> by_cookie;
  std::map<std::string, int> by_name;
  int next_cookie = 1;

  void add(const Register& r) {
    by_cookie[next_cookie] = r;
    by_name[r.name] = next_cookie++;
  }
  void erase(const std::string& name) {
    auto it = by_name.find(name);
    if (it == by_name.end()) return;
    by_cookie.erase(it->second);
    by_name.erase(it);
  }
  Register* find(const std::string& name) {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : &by_cookie[it->second];
  }
};

std::map<std::string, Resource> resources;
bool v1_only = false;
int forced_status = 0;
std::set<unsigned long> dropped;
std::string endless;
FILE* logfile = nullptr;
std::string claim_capability = "\x11\x22\x33\x44\x55\x66\x77\x88";
size_t page_bytes = 60000;

template <class F>
xdrproc_t filter(F f) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

std::string hex(const char* bytes, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
    s += b;
  }
  return s;
}

std::string cap_of(const CPBLTY c) { return std::string(c, KLV_CAP_SIZE); }

void log_request(unsigned long proc, unsigned long vers, const char* cap, const char* res,
                 const char* reg, long cookie, long count) {
  if (!logfile) return;
  std::fprintf(logfile, "proc=%lu vers=%lu cap=%s res=%s reg=%s cookie=%ld count=%ld\n", proc, vers,
               cap ? hex(cap, KLV_CAP_SIZE).c_str() : "-", res ? res : "-", reg ? reg : "-", cookie,
               count);
  std::fflush(logfile);
}

// The resource a request names, with its capability checked.
KLV_STA open_resource(const char* name, const CPBLTY cap, Resource** out) {
  auto it = resources.find(name ? name : "");
  if (it == resources.end()) return KLV_RESOURCE_NOT_KNOWN;
  if (it->second.claimed && *it->second.claimed != cap_of(cap)) return KLV_CAPABILITY_INVALID;
  *out = &it->second;
  return KLV_OK;
}

bool matches(const char* pattern, const std::string& name) {
  return fnmatch(pattern ? pattern : "", name.c_str(), 0) == 0;
}

size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

// Field of a register that a procedure reads or writes.
std::string& field(Register& r, unsigned long proc) {
  switch (proc) {
    case KLV_READ_ATTRIBUTE:
    case KLV_WRITE_ATTRIBUTE:
    case KLV_READ_ATTRIBUTES:
    case KLV_WRITE_ATTRIBUTES:
      return r.attribute;
    case KLV_READ_CLASS:
    case KLV_READ_CLASSES:
      return r.klass;
    default:
      return r.value;
  }
}

// Replies kept until the next request, so that their lists stay alive
// while they are sent.
RTN_C rtn_c;
RTN_V rtn_v;
int sta;
RTN_RL rtn_rl;
RTN_VL rtn_vl;
std::string reply_value;

void free_lists() {
  xdr_free(filter(xdr_RTN_RL), reinterpret_cast<char*>(&rtn_rl));
  xdr_free(filter(xdr_RTN_VL), reinterpret_cast<char*>(&rtn_vl));
  std::memset(&rtn_rl, 0, sizeof rtn_rl);
  std::memset(&rtn_vl, 0, sizeof rtn_vl);
}

char* dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// One page of a listing: entries after `cookie` that match, while `count`
// and the byte budget allow.  `values` adds each entry's value.
template <class Entry>
bool page(Resource& r, unsigned long proc, const char* pattern, int cookie, int count, bool values,
          Entry** head) {
  Entry** tail = head;
  size_t bytes = 0;
  int n = 0;
  if (endless == "empty") return false;
  if (endless == "advance") {
    Entry* e = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
    e->reg = dup("endless" + std::to_string(cookie + 1));
    e->cookie = cookie + 1;
    *tail = e;
    return false;
  }
  if (endless == "stuck") cookie = 0;
  auto it = r.by_cookie.upper_bound(cookie);
  for (; it != r.by_cookie.end(); ++it) {
    if (!matches(pattern, it->second.name)) continue;
    const std::string& v = field(it->second, proc);
    size_t need = 12 + padded(it->second.name.size()) + (values ? 4 + padded(v.size()) : 0);
    if (n >= count || bytes + need > page_bytes) break;
    Entry* e = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
    e->reg = dup(it->second.name);
    e->cookie = it->first;
    if constexpr (std::is_same_v<Entry, V_LIST>) {
      if (values) {
        e->value.OPQUE_len = static_cast<u_int>(v.size());
        e->value.OPQUE_val = static_cast<char*>(std::malloc(v.size() + 1));
        std::memcpy(e->value.OPQUE_val, v.data(), v.size());
      }
    }
    *tail = e;
    tail = &e->next;
    bytes += need;
    ++n;
  }
  if (endless == "stuck") return false;
  for (; it != r.by_cookie.end(); ++it)
    if (matches(pattern, it->second.name)) return false;
  return true;
}

union Arguments {
  ARG_R r;
  ARG_CR cr;
  ARG_CRR crr;
  ARG_CRRC crrc;
  ARG_CRRV crrv;
  ARG_CRP crp;
  ARG_CRPV crpv;
  ARG_CRPKN crpkn;
};

// A reply of a list procedure.
template <class Ok, class Reply>
char* listing(unsigned long proc, const ARG_CRPKN& a, int& status, Ok& ok, bool values,
              Reply* reply) {
  Resource* r = nullptr;
  status = open_resource(a.resource, a.capability, &r);
  if (status == KLV_OK && a.count < 1) status = KLV_COUNT_TOO_SMALL;
  if (status == KLV_OK) ok.end = page(*r, proc, a.pattern, a.cookie, a.count, values, &ok.list);
  return reinterpret_cast<char*>(reply);
}

// Serves one decoded request; returns the reply and its filter.
char* serve(unsigned long proc, Arguments& a, xdrproc_t* out) {
  Resource* r = nullptr;
  switch (proc) {
    case KLV_CLAIM_RESOURCE: {
      *out = filter(xdr_RTN_C);
      std::memset(&rtn_c, 0, sizeof rtn_c);
      auto it = resources.find(a.r.resource);
      if (it == resources.end()) {
        rtn_c.status = KLV_RESOURCE_NOT_KNOWN;
      } else if (it->second.claimed) {
        rtn_c.status = KLV_RESOURCE_IN_USE;
      } else {
        it->second.claimed = claim_capability;
        std::memcpy(rtn_c.RTN_C_u.capability, claim_capability.data(), KLV_CAP_SIZE);
      }
      return reinterpret_cast<char*>(&rtn_c);
    }
    case KLV_FREE_RESOURCE:
      *out = filter(xdr_int);
      sta = open_resource(a.cr.resource, a.cr.capability, &r);
      if (sta == KLV_OK) r->claimed.reset();
      return reinterpret_cast<char*>(&sta);
    case KLV_DEFINE_REGISTER:
      *out = filter(xdr_int);
      sta = open_resource(a.crrc.resource, a.crrc.capability, &r);
      if (sta == KLV_OK) {
        if (!*a.crrc.reg)
          sta = KLV_ILLEGAL_REGISTER_NAME;
        else if (r->find(a.crrc.reg))
          sta = KLV_REGISTER_DEFINED;
        else
          r->add({a.crrc.reg, "", "", a.crrc.reg_class});
      }
      return reinterpret_cast<char*>(&sta);
    case KLV_UNDEFINE_REGISTER:
    case KLV_INITIALISE_REGISTER:
      *out = filter(xdr_int);
      sta = open_resource(a.crr.resource, a.crr.capability, &r);
      if (sta == KLV_OK) {
        if (!r->find(a.crr.reg))
          sta = KLV_REGISTER_NOT_KNOWN;
        else if (proc == KLV_UNDEFINE_REGISTER)
          r->erase(a.crr.reg);
        else
          r->find(a.crr.reg)->value.clear();
      }
      return reinterpret_cast<char*>(&sta);
    case KLV_READ_REGISTER:
    case KLV_READ_ATTRIBUTE:
    case KLV_READ_CLASS: {
      *out = filter(xdr_RTN_V);
      std::memset(&rtn_v, 0, sizeof rtn_v);
      rtn_v.status = open_resource(a.crr.resource, a.crr.capability, &r);
      if (rtn_v.status == KLV_OK) {
        Register* g = r->find(a.crr.reg);
        if (!g) {
          rtn_v.status = KLV_REGISTER_NOT_KNOWN;
        } else {
          reply_value = field(*g, proc);
          rtn_v.RTN_V_u.value.OPQUE_len = static_cast<u_int>(reply_value.size());
          rtn_v.RTN_V_u.value.OPQUE_val = reply_value.data();
        }
      }
      return reinterpret_cast<char*>(&rtn_v);
    }
    case KLV_WRITE_REGISTER:
    case KLV_WRITE_ATTRIBUTE:
      *out = filter(xdr_int);
      sta = open_resource(a.crrv.resource, a.crrv.capability, &r);
      if (sta == KLV_OK) {
        Register* g = r->find(a.crrv.reg);
        if (!g)
          sta = KLV_REGISTER_NOT_KNOWN;
        else
          field(*g, proc).assign(a.crrv.value.OPQUE_val, a.crrv.value.OPQUE_len);
      }
      return reinterpret_cast<char*>(&sta);
    case KLV_WRITE_REGISTERS:
    case KLV_WRITE_ATTRIBUTES:
    case KLV_INITIALISE_REGISTERS:
    case KLV_UNDEFINE_REGISTERS: {
      *out = filter(xdr_int);
      const bool with_value = proc == KLV_WRITE_REGISTERS || proc == KLV_WRITE_ATTRIBUTES;
      const char* res = with_value ? a.crpv.resource : a.crp.resource;
      const char* pattern = with_value ? a.crpv.pattern : a.crp.pattern;
      sta = open_resource(res, with_value ? a.crpv.capability : a.crp.capability, &r);
      if (sta != KLV_OK) return reinterpret_cast<char*>(&sta);
      std::set<std::string> hit;
      for (auto& [cookie, g] : r->by_cookie)
        if (matches(pattern, g.name)) hit.insert(g.name);
      if (hit.empty()) sta = KLV_REGISTER_NOT_KNOWN;
      for (const std::string& name : hit) {
        if (proc == KLV_UNDEFINE_REGISTERS)
          r->erase(name);
        else if (proc == KLV_INITIALISE_REGISTERS)
          r->find(name)->value.clear();
        else
          field(*r->find(name), proc).assign(a.crpv.value.OPQUE_val, a.crpv.value.OPQUE_len);
      }
      return reinterpret_cast<char*>(&sta);
    }
    case KLV_INQUIRE_REGISTERS:
      *out = filter(xdr_RTN_RL);
      return listing(proc, a.crpkn, rtn_rl.status, rtn_rl.RTN_RL_u.ok, false, &rtn_rl);
    default:  // the value listings
      *out = filter(xdr_RTN_VL);
      return listing(proc, a.crpkn, rtn_vl.status, rtn_vl.RTN_VL_u.ok, true, &rtn_vl);
  }
}

void dispatch(struct svc_req* rq, SVCXPRT* xprt) {
  const unsigned long proc = rq->rq_proc, vers = rq->rq_vers;
  if (proc == 0) {
    log_request(0, vers, nullptr, nullptr, nullptr, 0, 0);
    if (!dropped.count(0)) svc_sendreply(xprt, filter(xdr_void), nullptr);
    return;
  }
  const unsigned long last = vers == 2 ? KLV_READ_CLASSES : KLV_WRITE_ATTRIBUTES;
  if (proc > last) {
    svcerr_noproc(xprt);
    return;
  }
  xdrproc_t in;
  switch (proc) {
    case KLV_CLAIM_RESOURCE: in = filter(plosk::server::within_datagram<ARG_R, xdr_ARG_R>); break;
    case KLV_FREE_RESOURCE: in = filter(plosk::server::within_datagram<ARG_CR, xdr_ARG_CR>); break;
    case KLV_DEFINE_REGISTER: in = filter(plosk::server::within_datagram<ARG_CRRC, xdr_ARG_CRRC>); break;
    case KLV_WRITE_REGISTER:
    case KLV_WRITE_ATTRIBUTE: in = filter(plosk::server::within_datagram<ARG_CRRV, xdr_ARG_CRRV>); break;
    case KLV_WRITE_REGISTERS:
    case KLV_WRITE_ATTRIBUTES: in = filter(plosk::server::within_datagram<ARG_CRPV, xdr_ARG_CRPV>); break;
    case KLV_INITIALISE_REGISTERS:
    case KLV_UNDEFINE_REGISTERS: in = filter(plosk::server::within_datagram<ARG_CRP, xdr_ARG_CRP>); break;
    case KLV_INQUIRE_REGISTERS:
    case KLV_READ_REGISTERS:
    case KLV_READ_ATTRIBUTES:
    case KLV_READ_CLASSES: in = filter(plosk::server::within_datagram<ARG_CRPKN, xdr_ARG_CRPKN>); break;
    default: in = filter(plosk::server::within_datagram<ARG_CRR, xdr_ARG_CRR>); break;
  }
  Arguments a;
  std::memset(&a, 0, sizeof a);
  if (!svc_getargs(xprt, in, reinterpret_cast<char*>(&a))) {
    svcerr_decode(xprt);
    svc_freeargs(xprt, in, reinterpret_cast<char*>(&a));
    return;
  }
  // Every argument record but ARG_R starts with capability and resource;
  // the register (or pattern) follows.
  const bool listing = proc == KLV_INQUIRE_REGISTERS || proc == KLV_READ_REGISTERS ||
                       proc == KLV_READ_ATTRIBUTES || proc == KLV_READ_CLASSES;
  if (proc == KLV_CLAIM_RESOURCE)
    log_request(proc, vers, nullptr, a.r.resource, nullptr, 0, 0);
  else if (proc == KLV_FREE_RESOURCE)
    log_request(proc, vers, a.cr.capability, a.cr.resource, nullptr, 0, 0);
  else
    log_request(proc, vers, a.crr.capability, a.crr.resource, a.crr.reg,
                listing ? a.crpkn.cookie : 0, listing ? a.crpkn.count : 0);

  if (!dropped.count(proc)) {
    free_lists();
    xdrproc_t out;
    char* reply;
    if (forced_status) {
      sta = forced_status;
      // Every result starts with its status; with a nonzero one nothing
      // follows, so the plain status encodes each of them.
      out = filter(xdr_int);
      reply = reinterpret_cast<char*>(&sta);
    } else {
      reply = serve(proc, a, &out);
    }
    if (!svc_sendreply(xprt, out, reply)) svcerr_systemerr(xprt);
  }
  svc_freeargs(xprt, in, reinterpret_cast<char*>(&a));
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: klv_fake_server [-p port] [--v1-only] [--status N] [--drop PROC]... "
               "[--endless stuck|empty|advance] [--log FILE] [--capability HEX] "
               "[--page-bytes N] [--fill RES PREFIX N] [--define RES REG VALUE]...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 10220;
  for (int i = 1; i < argc; ++i) {
    std::string o = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (o == "-p") {
      port = std::atoi(next());
    } else if (o == "--v1-only") {
      v1_only = true;
    } else if (o == "--status") {
      forced_status = std::atoi(next());
    } else if (o == "--drop") {
      dropped.insert(std::strtoul(next(), nullptr, 10));
    } else if (o == "--endless") {
      endless = next();
      if (endless != "stuck" && endless != "empty" && endless != "advance") usage();
    } else if (o == "--log") {
      logfile = std::fopen(next(), "a");
      if (!logfile) {
        std::perror("klv_fake_server: log");
        return 1;
      }
    } else if (o == "--capability") {
      std::string h = next();
      if (h.size() != 16) usage();
      claim_capability.clear();
      for (size_t k = 0; k < 16; k += 2)
        claim_capability += static_cast<char>(std::stoi(h.substr(k, 2), nullptr, 16));
    } else if (o == "--page-bytes") {
      page_bytes = std::strtoul(next(), nullptr, 10);
    } else if (o == "--fill") {
      std::string res = next(), prefix = next();
      int n = std::atoi(next());
      char name[64];
      for (int k = 0; k < n; ++k) {
        std::snprintf(name, sizeof name, "%04d", k);
        std::string s = std::to_string(k);
        resources[res].add({prefix + name, "v" + s, "a" + s, "c" + s});
      }
    } else if (o == "--define") {
      std::string res = next(), reg = next(), value = next();
      resources[res].add({reg, value, "", ""});
    } else {
      usage();
    }
  }

  // On the server shell: loopback only, both versions on one transport.
  plosk::server::UdpSettings u;
  socklen_t len = 0;
  plosk::server::make_address("127.0.0.1", 0, &u.bind, &len);
  u.bind_length = len;
  u.first_port = u.last_port = port;
  u.transport_send = u.transport_receive = kBuffer;
  plosk::server::UdpServer udp;
  if (!udp.bind(u)) {
    errno = udp.failure().error;
    std::perror("klv_fake_server: bind");
    return 1;
  }
  const unsigned long program = 28000000ul + static_cast<unsigned long>(port % 1000);
  // Nothing is registered with the port mapper.
  if (!udp.attach(program, 1, dispatch) || (!v1_only && !udp.attach(program, 2, dispatch))) {
    if (udp.failure().step == plosk::server::Step::kTransport) {
      std::fprintf(stderr, "klv_fake_server: no UDP transport\n");
    } else {
      std::fprintf(stderr, "klv_fake_server: cannot register program %lu\n", program);
    }
    return 1;
  }
  std::printf("klv_fake_server: program %lu on UDP port %d\n", program, port);
  std::fflush(stdout);
  signal(SIGPIPE, SIG_IGN);
  plosk::server::Signals none;
  errno = plosk::server::serve(none, [](int) { return true; });
  std::perror("klv_fake_server: select");
  return 1;
}
