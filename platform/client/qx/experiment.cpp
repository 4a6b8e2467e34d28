// Status words and texts, the experiment (capability file), apparatus files,
// claims and the RPC clients of the resources.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qx_internal.h"
#include "qx_errors.h"
#include "trusted_files.h"

int QXerrno = 0;

namespace {


constexpr const char* kCapfileMagic = "qx-capabilities 1";
constexpr size_t kMaxResources = 16;

std::string join(const std::string& dir, const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  if (dir.empty()) return file;
  return dir.back() == '/' ? dir + file : dir + "/" + file;
}

bool too_long(const char* s) { return !s || strlen(s) > QX_MAX_PATH; }

std::string cap_hex(const char cap[8]) {
  char b[17];
  for (int i = 0; i < 8; ++i) snprintf(b + 2 * i, 3, "%02x", static_cast<unsigned char>(cap[i]));
  return b;
}

// 16 hexadecimal digits, of either case, into the 8 bytes they spell.
bool parse_cap(const std::string& hex, char cap[8]) {
  if (hex.size() != 16) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (int i = 0; i < 8; ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    cap[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

bool valid_resource_name(const std::string& n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

uint32_t default_program(int port) {
  return port == SAS_PELLORIN_PORT ? SAS_PELLORIN_PROG : 28000000u + static_cast<uint32_t>(port % 1000);
}

int timeout_seconds() {
  static const int seconds = [] {
    const char* t = getenv("QXTIMEOUT");
    const int v = t ? atoi(t) : 0;
    return v > 0 ? v : 25;
  }();
  return seconds;
}

// A UDP socket sending from this host's own address (the first address its
// name resolves to, when that is an address of this machine), so that a
// server on this machine sees requests come from the host the credentials
// name; RPC_ANYSOCK when there is none.
int host_socket() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return RPC_ANYSOCK;
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return RPC_ANYSOCK;
  struct sockaddr_in from {};
  memcpy(&from, found->ai_addr, sizeof from);
  freeaddrinfo(found);
  from.sin_port = 0;
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return RPC_ANYSOCK;
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&from), sizeof from) != 0) {
    close(sock);
    return RPC_ANYSOCK;
  }
  return sock;
}

void drop_client(qx::Resource& r) {
  if (!r.client) return;
  if (r.client->cl_auth) auth_destroy(r.client->cl_auth);
  clnt_destroy(r.client);
  r.client = nullptr;
}

// ---- apparatus files ----------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  // 0, or a QX code.
  int parse(std::vector<qx::Resource>* out) {
    for (;;) {
      Token t;
      if (int e = next(&t)) return e;
      if (t.kind == End) return 0;
      if (t.kind != Word || t.text != "resource") return QX_E_KEYWORD_EXPECTED;
      qx::Resource r;
      if (int e = next(&t)) return e;
      if (t.kind == End) return QX_E_PREMATURE_EOF;
      if (t.kind != String) return QX_E_STRING_EXPECTED;
      if (!valid_resource_name(t.text)) return QX_E_APPARATUS_PARSE;
      r.name = t.text;
      bool program_given = false, kind_given = false;
      for (;;) {
        if (int e = next(&t)) return e;
        if (t.kind == End) return QX_E_PREMATURE_EOF;
        if (t.kind == Punct) break;
        if (t.kind != Word) return QX_E_PUNCTUATION_EXPECTED;
        const std::string key = t.text;
        if (int e = next(&t)) return e;
        if (t.kind == End) return QX_E_PREMATURE_EOF;
        if (key == "host") {
          if (t.kind != String) return QX_E_STRING_EXPECTED;
          if (t.text.empty() || t.text.size() > 255 ||
              std::any_of(t.text.begin(), t.text.end(), [](char c) { return isspace(static_cast<unsigned char>(c)); }))
            return QX_E_APPARATUS_PARSE;
          r.host = t.text;
        } else if (key == "port" || key == "program") {
          if (t.kind != Number) return QX_E_NUMBER_EXPECTED;
          const unsigned long v = strtoul(t.text.c_str(), nullptr, 10);
          if (key == "port") {
            if (v == 0 || v > 65535) return QX_E_APPARATUS_PARSE;
            r.port = static_cast<int>(v);
          } else {
            if (v > UINT32_MAX) return QX_E_APPARATUS_PARSE;
            r.program = static_cast<uint32_t>(v);
            program_given = true;
          }
        } else if (key == "kind") {
          if (t.kind != Word || (t.text != "shm" && t.text != "memory")) return QX_E_KEYWORD_EXPECTED;
          r.shm = t.text == "shm";
          kind_given = true;
        } else {
          return QX_E_KEYWORD_EXPECTED;
        }
      }
      if (!program_given) r.program = default_program(r.port);
      if (!kind_given) r.shm = r.program == SAS_PELLORIN_PROG;
      if (out->size() >= kMaxResources) return QX_E_TOO_MANY_RESOURCES;
      out->push_back(r);
    }
  }

 private:
  enum Kind { End, Word, String, Number, Punct };
  struct Token {
    Kind kind = End;
    std::string text;
  };

  int next(Token* t) {
    for (;;) {
      while (pos_ < text_.size() && isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      if (pos_ < text_.size() && text_[pos_] == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      break;
    }
    t->text.clear();
    if (pos_ >= text_.size()) {
      t->kind = End;
      return 0;
    }
    const char c = text_[pos_];
    if (c == ';') {
      t->kind = Punct;
      ++pos_;
      return 0;
    }
    if (c == '"') {
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] != '"') {
        if (text_[pos_] == '\n') return QX_E_STRING_EXPECTED;
        t->text += text_[pos_++];
      }
      if (pos_ >= text_.size()) return QX_E_PREMATURE_EOF;
      ++pos_;
      t->kind = String;
      return 0;
    }
    if (isdigit(static_cast<unsigned char>(c))) {
      while (pos_ < text_.size() && isdigit(static_cast<unsigned char>(text_[pos_]))) t->text += text_[pos_++];
      if (t->text.size() > 10) return QX_E_NUMBER_EXPECTED;
      t->kind = Number;
      return 0;
    }
    if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
      while (pos_ < text_.size() && (isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
        t->text += text_[pos_++];
      t->kind = Word;
      return 0;
    }
    return QX_E_INVALID_CHARACTER;
  }

  std::string text_;
  size_t pos_ = 0;
};

qx::Apparatus* find_attached(const std::string& name) {
  for (auto& a : qx::state().attached)
    if (a.name == name) return &a;
  return nullptr;
}

qx::Resource* find_resource(const std::string& name) {
  for (auto& r : qx::state().resources)
    if (r.name == name) return &r;
  return nullptr;
}

// Reads the capability file into the resources; a QX code or 0.
int load_capfile(const std::string& file, std::vector<qx::Resource>* out) {
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return QX_E_CANT_OPEN_CAPFILE;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  if (n < 0) return QX_E_CANT_OPEN_CAPFILE;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kCapfileMagic) return QX_E_CANT_OPEN_EXPERIMENT;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream w(line);
    std::string word, cap, kind;
    qx::Resource r;
    if (!(w >> word >> r.name >> r.host >> r.port >> r.program >> kind >> cap) || word != "resource" ||
        !valid_resource_name(r.name) || (kind != "shm" && kind != "memory"))
      return QX_E_CANT_OPEN_EXPERIMENT;
    r.shm = kind == "shm";
    if (cap == "-") {
      r.claimed = false;
    } else {
      if (!parse_cap(cap, r.cap)) return QX_E_CANT_OPEN_EXPERIMENT;
      r.claimed = true;
    }
    if (out->size() >= 256) return QX_E_TOO_MANY_RESOURCES;
    out->push_back(r);
  }
  return 0;
}

}  // namespace

namespace qx {

State& state() {
  static State s;
  return s;
}

int fail(int word) {
  QXerrno = word;
  if (state().debug & kDebugErrors) fprintf(stderr, "libqx: error %X: %s\n", word, QXerrorMessage(word));
  return -1;
}

int ok(int result) {
  QXerrno = 0;
  return result;
}

int save_capfile() {
  State& s = state();
  std::string text = std::string(kCapfileMagic) + "\n";
  for (const Resource& r : s.resources) {
    text += "resource " + r.name + " " + r.host + " " + std::to_string(r.port) + " " + std::to_string(r.program) +
            " " + (r.shm ? "shm" : "memory") + " " + (r.claimed ? cap_hex(r.cap) : std::string("-")) + "\n";
  }
  std::string why;
  return plosk::files::replace_file(s.capfile, text, 0600, why) ? 0 : -1;
}

int resolve(const char* name, Target* t) {
  if (!name) return fail_sas(SAS_PATHNAME_INVALID);
  if (too_long(name)) return fail_qx(QX_E_NAME_TOO_LONG);
  State& s = state();
  std::string full = name;
  if (full.empty() || full[0] != '/') {
    if (!s.spectrum_path.empty()) full = join(s.spectrum_path, full);
  }
  if (full.size() > QX_MAX_PATH) return fail_qx(QX_E_NAME_TOO_LONG);
  t->resource = nullptr;
  t->path = full;
  if (full.size() > 1 && full[0] == '/') {
    const size_t slash = full.find('/', 1);
    const std::string first = full.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    Resource* r = find_resource(first);
    if (!r) {
      for (auto& a : s.attached)
        for (auto& ar : a.resources)
          if (ar.name == first) return fail_qx(QX_E_NO_RESOURCE_CLAIMED);
      return 0;
    }
    if (!r->claimed) return fail_qx(QX_E_NO_RESOURCE_CLAIMED);
    std::string rest = slash == std::string::npos ? std::string() : full.substr(slash);
    if (rest.compare(0, 2, "//") == 0) rest.erase(0, 1);
    if (rest.size() > 255) return fail_qx(QX_E_NAME_TOO_LONG);  // the protocol's PATHNAME
    t->resource = r;
    t->path = rest;
  }
  return 0;
}

int call(Resource& r, u_int proc, xdrproc_t xa, void* arg, xdrproc_t xr, void* result) {
  const int total = timeout_seconds();
  if (!r.client) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(r.host.c_str(), nullptr, &hints, &found) != 0 || !found) return fail_qx(QX_E_CANT_CREATE_CLIENT);
    struct sockaddr_in sin {};
    memcpy(&sin, found->ai_addr, sizeof sin);
    freeaddrinfo(found);
    sin.sin_port = htons(static_cast<uint16_t>(r.port));
    struct timeval wait {total < 2 ? total : 2, 0};
    int sock = (ntohl(sin.sin_addr.s_addr) >> 24) == 127 ? host_socket() : RPC_ANYSOCK;
    r.client = clntudp_bufcreate(&sin, r.program, SAS_VERS, wait, &sock, SAS_SOCKET_BUFFER, SAS_SOCKET_BUFFER);
    if (!r.client) {
      if (sock != RPC_ANYSOCK) close(sock);
      return fail_qx(QX_E_CANT_CREATE_CLIENT);
    }
    if (sock != RPC_ANYSOCK) clnt_control(r.client, CLSET_FD_CLOSE, nullptr);
    // Unix credentials: a server that trusts this host takes the login
    // without its password.
    AUTH* auth = authunix_create_default();
    if (auth) {
      if (r.client->cl_auth) auth_destroy(r.client->cl_auth);
      r.client->cl_auth = auth;
    }
  }
  struct timeval tv {total, 0};
  const enum clnt_stat st = clnt_call(r.client, proc, xa, static_cast<char*>(arg), xr, static_cast<char*>(result), tv);
  if (st != RPC_SUCCESS) {
    if (state().debug & kDebugErrors)
      fprintf(stderr, "libqx: %s procedure %u: %s\n", r.name.c_str(), proc, clnt_sperrno(st));
    drop_client(r);
    return fail_sas(SAS_RPC_ERROR);
  }
  return 0;
}

int status(STAT s) { return s == SAS_OK ? 0 : fail_sas(s); }

}  // namespace qx

using qx::fail_qx;
using qx::ok;
using qx::state;

static_assert(QX_ERROR_COUNT == kQXerrorCount);

extern "C" {

#define QX_ERROR_TEXT(code, name, text) text,
const char* const QXerrors[QX_ERROR_COUNT] = {QX_ERROR_LIST(QX_ERROR_TEXT)};
#undef QX_ERROR_TEXT

const char* QXerrorMessage(int code) {
  const int facility = static_cast<int>(static_cast<unsigned>(code) >> 16);
  const int c = code & 0xFFFF;
  if (facility == 1) return kQXerrorTexts[c < kQXerrorCount ? c : 0];
  if (facility == 3) return soapsasErrMsg(c);
  return "Unspecified error";
}

int QXsetExperimentPath(const char* directory) {
  if (!directory || !*directory) return fail_qx(QX_E_CANT_ACCESS_EXPERIMENT);
  if (too_long(directory)) return fail_qx(QX_E_NAME_TOO_LONG);
  state().experiment_path = directory;
  return ok();
}

int QXcreateExperiment(const char* capabilityFile) {
  qx::State& s = state();
  if (s.experiment_path.empty()) return fail_qx(QX_E_CANT_ACCESS_EXPERIMENT);
  if (!capabilityFile || !*capabilityFile || strchr(capabilityFile, '/')) return fail_qx(QX_E_CANT_INIT_CAPFILE);
  struct stat st;
  if (stat(s.experiment_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail_qx(QX_E_CANT_ACCESS_EXPERIMENT);
  const std::string file = join(s.experiment_path, capabilityFile);
  std::string why;
  if (!plosk::files::write_new_file(file.c_str(), std::string(kCapfileMagic) + "\n", 0600, why))
    return fail_qx(errno == EEXIST ? QX_E_CAPFILE_EXISTS : QX_E_CANT_INIT_CAPFILE);
  return ok();
}

int QXconnectExperiment(const char* capabilityFile) {
  qx::State& s = state();
  if (s.connected) return fail_qx(QX_E_EXPERIMENT_CONNECTED);
  if (s.experiment_path.empty()) return fail_qx(QX_E_CANT_ACCESS_EXPERIMENT);
  if (!capabilityFile || !*capabilityFile || strchr(capabilityFile, '/')) return fail_qx(QX_E_CANT_OPEN_CAPFILE);
  struct stat st;
  if (stat(s.experiment_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail_qx(QX_E_CANT_ACCESS_EXPERIMENT);
  const std::string file = join(s.experiment_path, capabilityFile);
  std::vector<qx::Resource> resources;
  if (int e = load_capfile(file, &resources)) return fail_qx(e);
  for (auto& r : s.resources) drop_client(r);
  s.resources = std::move(resources);
  s.capfile = file;
  s.connected = true;
  return ok();
}

int QXdeleteExperiment(const char* capabilityFile) {
  qx::State& s = state();
  if (s.experiment_path.empty()) return fail_qx(QX_E_CANT_ACCESS_EXPERIMENT);
  if (!capabilityFile || !*capabilityFile || strchr(capabilityFile, '/')) return fail_qx(QX_E_CANT_DELETE_CAPFILE);
  const std::string file = join(s.experiment_path, capabilityFile);
  if (unlink(file.c_str()) != 0) return fail_qx(QX_E_CANT_DELETE_CAPFILE);
  if (s.connected && s.capfile == file) {
    for (auto& r : s.resources) drop_client(r);
    s.resources.clear();
    s.connected = false;
    s.capfile.clear();
  }
  return ok();
}

int QXsetApparatusPath(const char* directory) {
  if (!directory || !*directory) return fail_qx(QX_E_CANT_OPEN_APPARATUS);
  if (too_long(directory)) return fail_qx(QX_E_NAME_TOO_LONG);
  struct stat st;
  if (stat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) return fail_qx(QX_E_CANT_OPEN_APPARATUS);
  state().apparatus_path = directory;
  return ok();
}

int QXattachApparatus(const char* apparatus) {
  qx::State& s = state();
  if (!s.connected) return fail_qx(QX_E_NO_EXPERIMENT);
  if (!apparatus || !*apparatus || strchr(apparatus, '/') || !strcmp(apparatus, ".") || !strcmp(apparatus, ".."))
    return fail_qx(QX_E_CANT_OPEN_APPARATUS);
  if (too_long(apparatus)) return fail_qx(QX_E_NAME_TOO_LONG);
  if (find_attached(apparatus)) return fail_qx(QX_E_APPARATUS_ATTACHED);
  qx::Apparatus a;
  a.name = apparatus;
  const std::string file = join(s.apparatus_path.empty() ? "." : s.apparatus_path, apparatus);
  std::ifstream in(file);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail_qx(QX_E_CANT_OPEN_APPARATUS);
    Parser p(text.str());
    if (int e = p.parse(&a.resources)) return fail_qx(e);
  } else {
    // "<resource>.<host>" without a file: that resource on that host's
    // shared-memory server.
    const char* dot = strchr(apparatus, '.');
    struct stat st;
    if (stat(file.c_str(), &st) == 0 || errno != ENOENT || !dot || dot == apparatus || !dot[1])
      return fail_qx(QX_E_CANT_OPEN_APPARATUS);
    qx::Resource r;
    r.name.assign(apparatus, dot);
    r.host = dot + 1;
    if (!valid_resource_name(r.name) || std::any_of(r.host.begin(), r.host.end(), [](char c) {
          return isspace(static_cast<unsigned char>(c));
        }))
      return fail_qx(QX_E_CANT_OPEN_APPARATUS);
    a.resources.push_back(r);
  }
  s.attached.push_back(std::move(a));
  return ok();
}

int QXdetachApparatus(const char* apparatus) {
  qx::State& s = state();
  qx::Apparatus* a = apparatus ? find_attached(apparatus) : nullptr;
  if (!a) return fail_qx(QX_E_UNSPECIFIED);
  for (const auto& r : a->resources) {
    const qx::Resource* have = find_resource(r.name);
    if (have && have->claimed) return fail_qx(QX_E_RESOURCES_CLAIMED);
  }
  s.attached.erase(s.attached.begin() + (a - s.attached.data()));
  return ok();
}

int QXauthorise(const char* user, const char* password) {
  qx::State& s = state();
  if (!s.connected) return fail_qx(QX_E_NO_EXPERIMENT);
  if (!user || !*user || strlen(user) > 32 || (password && strlen(password) > 32)) return fail_qx(QX_E_NAME_TOO_LONG);
  s.user = user;
  s.password = password ? password : "";
  s.have_user = true;
  return ok();
}

int QXclaimApparatus(const char* apparatus) {
  qx::State& s = state();
  if (!s.connected) return fail_qx(QX_E_NO_EXPERIMENT);
  qx::Apparatus* a = apparatus ? find_attached(apparatus) : nullptr;
  if (!a) return fail_qx(QX_E_CANT_CLAIM);
  std::string user = s.user, password = s.password;
  if (!s.have_user) {
    const struct passwd* pw = getpwuid(geteuid());
    if (pw) user = pw->pw_name;
  }
  bool all = true;
  for (const auto& ar : a->resources) {
    qx::Resource* r = find_resource(ar.name);
    if (!r) {
      s.resources.push_back(ar);
      r = &s.resources.back();
    } else if (r->host != ar.host || r->port != ar.port || r->program != ar.program) {
      drop_client(*r);
      *r = ar;
    }
    AUTH_ARG arg{};
    arg.id = const_cast<char*>(user.c_str());
    arg.pass = const_cast<char*>(password.c_str());
    arg.mode = 1;
    AUTH_RTN rtn{};
    if (qx::call(*r, SAS_AUTHORISE, sas_xdrproc(xdr_AUTH_ARG), &arg, sas_xdrproc(xdr_AUTH_RTN), &rtn) != 0 ||
        rtn.status != SAS_OK) {
      all = false;
      continue;
    }
    memcpy(r->cap, rtn.cap, sizeof r->cap);
    r->claimed = true;
  }
  if (qx::save_capfile() != 0) return fail_qx(QX_E_CANT_INIT_CAPFILE);
  return all ? ok() : fail_qx(QX_E_CANT_CLAIM);
}

int QXfreeApparatus(const char* apparatus) {
  qx::State& s = state();
  if (!s.connected) return fail_qx(QX_E_NO_EXPERIMENT);
  qx::Apparatus* a = apparatus ? find_attached(apparatus) : nullptr;
  if (!a) return fail_qx(QX_E_CANT_FREE);
  bool all = true;
  for (const auto& ar : a->resources) {
    qx::Resource* r = find_resource(ar.name);
    if (!r || !r->claimed) continue;
    UNA_ARG arg{};
    memcpy(arg.cap, r->cap, sizeof arg.cap);
    STAT st = SAS_OK;
    if (qx::call(*r, SAS_UNAUTHORISE, sas_xdrproc(xdr_UNA_ARG), &arg, sas_xdrproc(xdr_STAT), &st) != 0 ||
        st != SAS_OK)
      all = false;
    r->claimed = false;
    memset(r->cap, 0, sizeof r->cap);
    r->cap[7] = static_cast<char>(255);
  }
  if (qx::save_capfile() != 0) return fail_qx(QX_E_CANT_FREE);
  return all ? ok() : fail_qx(QX_E_CANT_FREE);
}

int QXdisplayResources(FILE* stream) {
  if (!stream) return fail_qx(QX_E_UNSPECIFIED);
  const qx::State& s = state();
  fprintf(stream, "Experiment %s (%s)\n", s.experiment_path.c_str(), s.connected ? s.capfile.c_str() : "not connected");
  for (const auto& a : s.attached) {
    fprintf(stream, "Apparatus %s\n", a.name.c_str());
    for (const auto& r : a.resources) fprintf(stream, "  resource %s\n", r.name.c_str());
  }
  for (const auto& r : s.resources)
    fprintf(stream, "Resource %s: host %s port %d program %u %s %s\n", r.name.c_str(), r.host.c_str(), r.port,
            r.program, r.shm ? "shared-memory" : "memory", r.claimed ? "claimed" : "not claimed");
  return ok();
}

}  // extern "C"
