// daq_fake_server: a DAQ-control SOAP server for the tests, on loopback.  It
// records every HTTP request it reads and answers each with a canned SOAP
// 1.1 envelope, keeping connections alive:
//
//   daq_fake_server [-p port] [--record DIR] [--answer MODE]
//                   [--response-code N] [--code TEXT] [--info TEXT]
//                   [--detail XML] [--last-error CODE REASON]
//
//   MODE  ok          DoOptionResponse with ResponseCode N (default 0), or a
//                     GetLastErrorResponse (Code, Reason of --last-error)
//                     for a GetLastError request
//         fault       a SOAP fault whose detail holds <errorcode>TEXT
//                     </errorcode><errorinfo>TEXT</errorinfo> (or --detail)
//         fault-text  the same two elements escaped inside the faultstring
//         silent      reads the request and never answers
//         close       reads the request and closes the connection
//         http500     an HTTP 500 with a body that is not XML
//         huge        a 10 MB body
//
// Requests are written to DIR/conn<C>-req<N> (C counts connections, N
// requests), each complete before it appears.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Serves canned SOAP replies over HTTP, with one detached thread per accepted connection. Each
// thread cuts its byte stream into requests, writes each one to disk, then chooses a reply from
// the configured mode and sends it. The settings are plain globals without a lock: main fills them
// before the first accept, and the threads only read them. The two counters do change while
// threads run, so they are atomic.
std::string record_dir;
std::string answer = "ok";
std::string response_code = "0";
std::string error_code = "0x10";
std::string error_info = "busy";
std::string detail;  // overrides the two elements when given
std::string last_code = "0", last_reason = "no error";
// The request number runs across connections and does not restart on each: after two requests on
// connection 1, the first on connection 2 is conn2-req3.
std::atomic<int> connections{0}, requests{0};

constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kMaxBody = 1 << 20;

// For text between tags, so quotes stay as they are. Each input character is looked at once, so
// the ampersand of an inserted &lt; is not escaped again.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

// The body goes in verbatim, so callers escape plain text themselves. The ns2 prefix that the
// replies use is declared here.
std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:ns2=\"urn:DataAcquisitionControlServer\">"
         "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
}

std::string http(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: keep-alive\r\n\r\n" + body;
}

// The mode is tested before the request is looked at, so under fault a GetLastError request gets
// the fault too.
std::string reply_to(const std::string& body) {
  // Code and info are inserted as given: markup in them stays markup in the fault detail, and is
  // escaped only for fault-text.
  const std::string elements = detail.empty() ? "<errorcode>" + error_code + "</errorcode><errorinfo>" +
                                                    error_info + "</errorinfo>"
                                              : detail;
  if (answer == "fault")
    return http("500 Internal Server Error",
                envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>"
                         "<faultstring>DAQ error</faultstring><detail>" +
                         elements + "</detail></SOAP-ENV:Fault>"));
  if (answer == "fault-text")
    return http("500 Internal Server Error",
                envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>" +
                         escape(elements) + "</faultstring></SOAP-ENV:Fault>"));
  if (answer == "http500") return http("500 Internal Server Error", "this is not a SOAP envelope");
  // 10 << 20 is 10485760 bytes of 'x', sent with a 200 status.
  if (answer == "huge") return http("200 OK", std::string(10 << 20, 'x'));
  // Searches the whole body, so the name matches whatever namespace prefix the client puts before
  // it.
  if (body.find("GetLastError") != std::string::npos)
    return http("200 OK", envelope("<ns2:GetLastErrorResponse><ResponseCode xsi:type=\"xsd:int\">0"
                                   "</ResponseCode><Code xsi:type=\"xsd:int\">" +
                                   last_code + "</Code><Reason xsi:type=\"xsd:string\">" +
                                   escape(last_reason) + "</Reason></ns2:GetLastErrorResponse>"));
  return http("200 OK", envelope("<ns2:DoOptionResponse><ResponseCode xsi:type=\"xsd:int\">" +
                                 response_code + "</ResponseCode></ns2:DoOptionResponse>"));
}

void record(int connection, int request, const std::string& text) {
  if (record_dir.empty()) return;
  const std::string name = record_dir + "/conn" + std::to_string(connection) + "-req" +
                           std::to_string(request);
  FILE* f = std::fopen((name + ".part").c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  // Renamed only after fclose has flushed the data, so a reader polling the directory never finds
  // a half-written file under the final name.
  std::rename((name + ".part").c_str(), name.c_str());
}

bool send_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, which ends this connection only.
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One connection: requests until the peer closes.
void serve(int fd, int connection) {
  // Outlives each request: bytes received beyond the current one stay here and begin the next.
  std::string in;
  char buffer[8192];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxHeader) return (void)close(fd);
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return (void)close(fd);
      in.append(buffer, static_cast<size_t>(n));
    }
    size_t length = 0;
    const std::string headers = in.substr(0, end + 4);
    // The leading line break ties the match to the start of a header line, so X-Content-Length
    // does not count. With neither spelling present the length stays 0 and the request ends at the
    // blank line.
    for (const char* key : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
      size_t at = headers.find(key);
      if (at != std::string::npos) length = std::strtoul(headers.c_str() + at + std::strlen(key), nullptr, 10);
    }
    // Checked before the body is read, so an oversized announcement never grows the buffer.
    // Exactly 1048576 bytes still pass.
    if (length > kMaxBody) return (void)close(fd);
    // With the blank line at offset 200 and a length of 50, this reads on until 254 bytes are
    // held.
    while (in.size() < end + 4 + length) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return (void)close(fd);
      in.append(buffer, static_cast<size_t>(n));
    }
    const std::string request = in.substr(0, end + 4 + length);
    in.erase(0, request.size());
    // Recording comes before answering, so a client that already has its reply can look for the
    // file.
    record(connection, ++requests, request);
    if (answer == "silent") {
      // Keeps the connection open without a reply until the peer closes or recv fails; what
      // arrives meanwhile is discarded unrecorded.
      while (recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      return (void)close(fd);
    }
    // In close mode the || stops before reply_to, so nothing is sent.
    if (answer == "close" || !send_all(fd, reply_to(request.substr(end + 4)))) return (void)close(fd);
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: daq_fake_server [-p port] [--record DIR] [--answer ok|fault|fault-text|silent|"
               "close|http500|huge] [--response-code N] [--code TEXT] [--info TEXT] [--detail XML] "
               "[--last-error CODE REASON]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8015;
  for (int i = 1; i < argc; ++i) {
    const std::string o = argv[i];
    // Advances the loop's own index, so the loop continues after the value: for "-p 9000", i goes
    // from 1 to 2 here and ++i makes it 3.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (o == "-p") port = std::atoi(next().c_str());
    else if (o == "--record") record_dir = next();
    else if (o == "--answer") answer = next();
    else if (o == "--response-code") response_code = next();
    else if (o == "--code") error_code = next();
    else if (o == "--info") error_info = next();
    else if (o == "--detail") detail = next();
    else if (o == "--last-error") {
      // Separate statements fix the order, code first and then reason.
      last_code = next();
      last_reason = next();
    } else usage();
  }
  signal(SIGPIPE, SIG_IGN);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Has to precede bind; it lets a new server take the port while connections of an earlier one
  // linger in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) {
    std::perror("daq_fake_server");
    return 1;
  }
  std::printf("daq_fake_server: port %d, answer %s\n", port, answer.c_str());
  // The accept loop never returns, so with stdout going to a file the line could otherwise sit in
  // the buffer.
  std::fflush(stdout);
  for (;;) {
    int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The number is taken in the accepting thread, so connections count from 1 in accept order.
    // The thread owns fd, and serve closes it on every return.
    std::thread(serve, fd, ++connections).detach();
  }
}
