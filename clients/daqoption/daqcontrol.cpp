// Client library of the DAQ-control SOAP interface.
#include "daqcontrol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "DataAcquisitionControlServer.nsmap"
#include "daq_internal.h"
#include "soapH.h"

const char* const DaqDefaultHost = "localhost";
const char* const DaqDefaultPort = "8015";
const char* const DaqDefaultUrn = "DataAcquisitionControlServer";

char* DaqServer = nullptr;
struct soap* pDaqSOAP = nullptr;
char* DAQservers[4] = {};
struct soap* pDAQsoaps[4] = {};
int nextServer = 0;
int LastDAQerrno = 0;
int SOAPDAQerrno = 0;
char LastDAQErrorString[1024] = "No error seen";
char DAQErrorBuf[1024];
char DAQErrorBuf2[1024];
int DAQPrintError = 0;
char hostporturn[256];
char experimentfile[1024];
char experimenthpun[1023];

namespace {

constexpr int kCacheSlots = 4;
// Responses are a few hundred bytes; anything near this is not one.
constexpr unsigned long long kMaxResponse = 1 << 20;

// DaqServer was given by the caller (DaqCopyHost): never freed here.
bool server_borrowed = false;

int timeout_seconds() {
  static const int seconds = [] {
    const char* t = std::getenv("DAQTIMEOUT");
    if (t && *t) {
      char* end = nullptr;
      long v = std::strtol(t, &end, 10);
      if (*end == '\0' && v > 0 && v <= 3600) return static_cast<int>(v);
    }
    return 30;
  }();
  return seconds;
}

bool in_cache(const char* text) {
  for (char* s : DAQservers)
    if (text && s == text) return true;
  return false;
}

// Drops every reference to a text or context that is about to go.
void forget_text(const char* text) {
  if (!text) return;
  for (char*& s : DAQservers)
    if (s == text) s = nullptr;
  if (DaqServer == text) {
    DaqServer = nullptr;
    server_borrowed = false;
  }
}

void forget_context(const struct soap* context) {
  if (!context) return;
  for (struct soap*& s : pDAQsoaps)
    if (s == context) s = nullptr;
  if (pDaqSOAP == context) pDaqSOAP = nullptr;
}

// Makes `text` the current endpoint, releasing a previous one that the
// library owns and no cache slot holds.
void set_server(char* text, bool borrowed) {
  if (DaqServer && DaqServer != text && !server_borrowed && !in_cache(DaqServer))
    std::free(DaqServer);
  DaqServer = text;
  server_borrowed = borrowed;
}

void copy_bounded(char* to, size_t size, const std::string& from) {
  std::snprintf(to, size, "%s", from.c_str());
}

// The tokens of a text separated by any of `separators`; empty ones are
// skipped (as strtok does, without its hidden state).
class Tokens {
 public:
  explicit Tokens(const char* text) : text_(text) {}
  bool next(const char* separators, std::string* token) {
    at_ = text_.find_first_not_of(separators, at_);
    if (at_ == std::string::npos) return false;
    size_t end = text_.find_first_of(separators, at_);
    if (end == std::string::npos) end = text_.size();
    *token = text_.substr(at_, end - at_);
    at_ = end < text_.size() ? end + 1 : end;
    return true;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Whether a tag's text opens the element `name`: the name alone, or with
// attributes, or self-closing.  `empty` tells a self-closing one.
bool opens(const std::string& tag, const char* name, bool* empty) {
  const size_t n = std::strlen(name);
  if (tag.compare(0, n, name) != 0) return false;
  if (tag.size() == n) {
    *empty = false;
    return true;
  }
  const char c = tag[n];
  if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '/') return false;
  *empty = tag.back() == '/';
  return true;
}

// What a context received last, for the fault's detail: the runtime keeps
// only the first element of a detail, a server may send several.
struct Received {
  std::string text;
};

int receive_begins(struct soap* context) {
  static_cast<Received*>(context->user)->text.clear();
  return SOAP_OK;
}

int received(struct soap* context, const char* data, size_t length) {
  std::string& text = static_cast<Received*>(context->user)->text;
  if (text.size() < kMaxResponse) text.append(data, std::min<size_t>(length, kMaxResponse - text.size()));
  return SOAP_OK;
}

// Formats the context's fault into DAQErrorBuf, with the whole detail that
// came, and parses it; prints it when asked to.
int take_fault(struct soap* context) {
  DAQErrorBuf[0] = '\0';
  soap_sprint_fault(context, DAQErrorBuf, sizeof DAQErrorBuf);
  const std::string detail = daqcontrol::detail_of(static_cast<Received*>(context->user)->text);
  if (!detail.empty()) {
    const size_t used = std::strlen(DAQErrorBuf);
    std::snprintf(DAQErrorBuf + used, sizeof DAQErrorBuf - used, "Detail: %s\n", detail.c_str());
  }
  const int code = DaqParseErrorBuf();
  if (DAQPrintError) soap_print_fault(context, stderr);
  return code;
}

}  // namespace

namespace daqcontrol {

std::string detail_of(const std::string& message) {
  std::string lower = message;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t at = lower.find("detail"); at != std::string::npos; at = lower.find("detail", at + 1)) {
    // An opening tag: "<detail" or "<prefix:detail", then ">" or blanks.
    const size_t open = lower.rfind('<', at), after = at + 6;
    if (open == std::string::npos || lower[open + 1] == '/' ||
        lower.find_first_of("<> \t\r\n", open + 1) < at || after >= lower.size() ||
        !(lower[after] == '>' || std::isspace(static_cast<unsigned char>(lower[after]))))
      continue;
    const std::string name = lower.substr(open + 1, after - open - 1);
    size_t begin = lower.find('>', at);
    if (begin == std::string::npos || lower[begin - 1] == '/') return "";
    size_t end = lower.find("</" + name, begin);
    if (end == std::string::npos) return "";
    return message.substr(begin + 1, end - begin - 1);
  }
  return "";
}

bool find_resource(std::istream& in, const std::string& name, const std::string& rest,
                   std::string* result) {
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxResourceLine) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string fields[6];
    Tokens words(line.c_str());
    for (std::string& f : fields)
      if (!words.next(" ", &f)) break;
    if (fields[0] != name) continue;
    if (fields[1].empty()) return false;
    std::string found = fields[1] + "/" + fields[4];
    if (rest.size() > 1) found += rest;
    if (found.size() > 1022) return false;
    *result = found;
    return true;
  }
  return false;
}

}  // namespace daqcontrol

extern "C" {

char* DaqReadServer(const char* specification) {
  const char* base = std::getenv("EXPERIMENTBASE");
  if (!base) base = std::getenv("EXPERIMENTDIR");
  if (!base || !specification) return nullptr;
  // "/name/rest": the name is the first component, the rest all from the
  // second "/" on.  A name too long is refused, never cut.
  const char* p = specification;
  while (*p == '/') ++p;
  const char* slash = std::strchr(p, '/');
  const size_t length = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
  if (length == 0 || length > sizeof experimenthpun) return nullptr;
  const std::string name(p, length);
  const std::string rest = slash ? slash : "";
  const std::string file = std::string(base) + "/SOAPServers";
  if (file.size() > 1023) return nullptr;
  copy_bounded(experimentfile, sizeof experimentfile, file);
  std::ifstream in(experimentfile);
  if (!in) return nullptr;
  std::string found;
  if (!daqcontrol::find_resource(in, name, rest, &found)) return nullptr;
  copy_bounded(experimenthpun, sizeof experimenthpun, found);
  return experimenthpun;
}

int DaqGetServer(const char* specification, char** host, char** port, char** urn) {
  if (!specification) return 0;
  if (specification[0] == '/') {
    specification = DaqReadServer(specification);
    if (!specification) return 0;
  }
  const size_t length = std::strlen(specification);
  if (length == 0 || length > 255) return 0;
  std::memcpy(hostporturn, specification, length + 1);
  const bool has_port = std::strchr(hostporturn, ':') != nullptr;
  // strtok keeps its place in hostporturn between the three fields.
  char* h = std::strtok(hostporturn, ":/");
  if (!h) return 0;
  char* p = has_port ? std::strtok(nullptr, "/") : nullptr;
  char* u = std::strtok(nullptr, "/");
  if (host) *host = h;
  if (port) *port = p ? p : const_cast<char*>(DaqDefaultPort);
  if (urn) *urn = u ? u : const_cast<char*>(DaqDefaultUrn);
  if (urn) return 1;
  return host || port ? 1 : 0;
}

char* DaqMakeServer(char* old, const char* host, const char* port, const char* urn) {
  if ((!host && !port && !urn) || (host && !*host) || (port && !*port) || (urn && !*urn)) {
    std::free(old);
    return nullptr;
  }
  const int n = std::snprintf(nullptr, 0, "http://%s%s%s%s%s", host ? host : "", port ? ":" : "",
                              port ? port : "", urn ? "/" : "", urn ? urn : "");
  char* text = static_cast<char*>(std::realloc(old, static_cast<size_t>(n) + 1));
  if (!text) {
    std::free(old);
    return nullptr;
  }
  std::snprintf(text, static_cast<size_t>(n) + 1, "http://%s%s%s%s%s", host ? host : "",
                port ? ":" : "", port ? port : "", urn ? "/" : "", urn ? urn : "");
  return text;
}

char* DaqMakeNewServer(const char* host, const char* port, const char* urn) {
  return DaqMakeServer(nullptr, host, port, urn);
}

int DaqOpenHost(const char* host, const char* port, const char* urn) {
  // In place when the text is the library's own; a borrowed or cached text
  // stays as it is.
  if (DaqServer && !server_borrowed && !in_cache(DaqServer)) {
    DaqServer = DaqMakeServer(DaqServer, host, port, urn);
    server_borrowed = false;
  } else {
    set_server(DaqMakeNewServer(host, port, urn), false);
  }
  return 0;
}

char* DaqDupServer(const char* text) { return text && *text ? strdup(text) : nullptr; }

int DaqConfigureHost(const char* text) {
  set_server(DaqDupServer(text), false);
  return 0;
}

int DaqCopyHost(char* text) {
  set_server(text, true);
  return 0;
}

void DaqDestroyServer(char* text) {
  const bool borrowed = text && text == DaqServer && server_borrowed;
  forget_text(text);
  if (!borrowed) std::free(text);
}

void DaqCloseHost(void) {
  char* text = DaqServer;
  const bool borrowed = server_borrowed;
  forget_text(text);
  if (!borrowed) std::free(text);
}

struct soap* DaqCreateSOAP(const char* /*urn: only the endpoint's path*/) {
  // Requests hold no shared data: they go out as plain trees, without the
  // multi-reference pass; replies may still use references.
  struct soap* context = soap_new2(SOAP_IO_KEEPALIVE, SOAP_IO_KEEPALIVE | SOAP_XML_TREE);
  if (!context) return nullptr;
  soap_set_namespaces(context, namespaces);
  const int t = timeout_seconds();
  context->connect_timeout = t;
  context->send_timeout = t;
  context->recv_timeout = t;
  context->transfer_timeout = t;
  context->recv_maxlength = kMaxResponse;
  context->user = new Received;
  context->fprepareinitrecv = receive_begins;
  context->fpreparerecv = received;
  return context;
}

int DaqOpenSOAP(void) {
  if (!pDaqSOAP) pDaqSOAP = DaqCreateSOAP(nullptr);
  return 0;
}

int DaqOpenSOAPHost(const char* host, const char* port, const char* urn) {
  char* endpoint = DaqMakeNewServer(host, port, urn);
  if (!endpoint) return 1;
  for (int i = 0; i < kCacheSlots; ++i) {
    if (DAQservers[i] && std::strcmp(DAQservers[i], endpoint) == 0) {
      if (!pDAQsoaps[i]) pDAQsoaps[i] = DaqCreateSOAP(urn);
      std::free(endpoint);
      set_server(DAQservers[i], false);
      pDaqSOAP = pDAQsoaps[i];
      return 0;
    }
  }
  const int slot = nextServer;
  char* old = DAQservers[slot];
  DaqRemoveSOAP(pDAQsoaps[slot]);
  forget_text(old);
  std::free(old);
  pDAQsoaps[slot] = DaqCreateSOAP(urn);
  DAQservers[slot] = endpoint;
  set_server(endpoint, false);
  pDaqSOAP = pDAQsoaps[slot];
  nextServer = (nextServer + 1) % kCacheSlots;
  return 0;
}

void DaqRemoveSOAP(struct soap* context) {
  if (!context) return;
  forget_context(context);
  delete static_cast<Received*>(context->user);
  soap_destroy(context);
  soap_end(context);
  soap_free(context);
}

void DaqCloseSOAP(void) { DaqRemoveSOAP(pDaqSOAP); }

void DaqCloseSOAPHost(void) {
  DaqRemoveSOAP(pDaqSOAP);
  DaqCloseHost();
}

int DaqControlDoOption(const char* specification, const char* option) {
  const bool given = specification && *specification;
  char *host = nullptr, *port = nullptr, *urn = nullptr;
  bool opened = false;
  if (DaqGetServer(specification, &host, &port, &urn))
    opened = DaqOpenSOAPHost(host, port, urn) == 0;
  SOAPDAQerrno = 0;
  // A specification that names no usable server never falls back on the
  // server of an earlier call.
  if ((!given || opened) && DaqServer && pDaqSOAP) {
    int response = 0;
    if (soap_call_ns2__DoOption(pDaqSOAP, DaqServer, "", const_cast<char*>(option ? option : ""),
                                &response) == SOAP_OK)
      return 0;
    SOAPDAQerrno = take_fault(pDaqSOAP);
    return -1;
  }
  if (given)
    std::fprintf(stderr, "Invalid server specification: %s\n", specification);
  else
    std::fprintf(stderr, "No server specified\n");
  return -1;
}

int DaqParseErrorBuf(void) {
  std::memcpy(DAQErrorBuf2, DAQErrorBuf, sizeof DAQErrorBuf2);
  DAQErrorBuf2[sizeof DAQErrorBuf2 - 1] = '\0';
  DAQErrorBuf[sizeof DAQErrorBuf - 1] = '\0';

  int code = 0;
  std::string token;
  bool empty = false;
  Tokens codes(DAQErrorBuf);
  while (codes.next("<>", &token)) {
    if (!opens(token, "errorcode", &empty)) continue;
    if (!empty && codes.next("<>", &token) && token[0] != '/') std::sscanf(token.c_str(), "%i", &code);
    break;
  }

  Tokens infos(DAQErrorBuf2);
  while (infos.next("<>", &token)) {
    if (!opens(token, "errorinfo", &empty)) continue;
    // The text of the element; a closing tag next means there is none.
    std::string info;
    if (!empty && infos.next("<>\n", &info) && info[0] != '/') {
      copy_bounded(LastDAQErrorString, sizeof LastDAQErrorString,
                   code == 0 ? "Server error: " + info : info);
    } else {
      copy_bounded(LastDAQErrorString, sizeof LastDAQErrorString, "Error Description Not Found");
    }
    break;
  }
  LastDAQerrno = code;
  return code;
}

const char* DaqLastErrorString(void) { return LastDAQErrorString; }

const char* DaqLastErrorMessage(int* code) {
  static std::string reason;
  if (!DaqServer || !pDaqSOAP) return "A valid service has not been called";
  ns2__GetLastErrorResponse response{};
  if (soap_call_ns2__GetLastError(pDaqSOAP, DaqServer, "", &response) != SOAP_OK) {
    take_fault(pDaqSOAP);
    return "No response - is service defined correctly?";
  }
  if (code) *code = response.Code;
  reason = response.Reason ? response.Reason : "";
  return reason.c_str();
}

}  // extern "C"
