// VKNFilter's control service "urn:vknFilter": the vocabulary of its five
// classes over the filter's control block, served through the server
// shell's gSOAP entry on the address of a setting, to the allowed peers
// only, each request bounded in time and size.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "ebcontrol.h"
#include "filter.h"
#include "soapH.h"
#include "soap_server.h"
#include "vknFilter.nsmap"

namespace vknfilter {

namespace {

using eb::ChannelCommand;
using eb::ConfigCommand;
using eb::ControlService;
using eb::IoCommand;
using eb::StatisticsCommand;
namespace rows = eb::rows;

// ---- config --------------------------------------------------------------

const char* state_command(const ControlService& s, const ConfigCommand& c, const char* value) {
  if (!rows::reading(value) && debug_on())
    std::printf("\ndecode_config received state %s value %d\n", value, rows::number_of(value));
  return rows::state(s, c, value);
}

// The set-up reader's trace level is not set from here.
const char* trace_command(const ControlService&, const ConfigCommand&, const char*) { return nullptr; }

// setupdir, and the cluster set-up file in it.
const char* setupdir_command(const ControlService& s, const ConfigCommand& c, const char* value) {
  if (!rows::reading(value) && std::strlen(value) + std::strlen("/currentsetup.cdef") >= sizeof sd->setupdir) {
    rows::reply("-1");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(process.setup_names);
  rows::field(s, c, value);
  if (!rows::reading(value))
    std::snprintf(sd->cluster_setup_filename, sizeof sd->cluster_setup_filename, "%s/currentsetup.cdef", value);
  return nullptr;
}

// configdir, which holds the channel-name file the set-up reader reads.
const char* configdir_command(const ControlService& s, const ConfigCommand& c, const char* value) {
  std::lock_guard<std::mutex> lock(process.setup_names);
  return rows::field(s, c, value);
}

#define FILTER_NUMBER(member) [] { return &sd->member; }, nullptr
#define FILTER_FIELD(member) nullptr, [] { return std::span<char>(sd->member); }

const ConfigCommand config_commands[] = {
    {"state", state_command, nullptr, nullptr},
    {"trace", trace_command, nullptr, nullptr},
    {"debug", rows::number, FILTER_NUMBER(debug)},
    {"experiment", rows::field, FILTER_FIELD(experiment)},
    {"libdir", rows::field, FILTER_FIELD(libdir)},
    {"bindir", rows::field, FILTER_FIELD(bindir)},
    {"basedir", rows::field, FILTER_FIELD(basedir)},
    {"setupdir", setupdir_command, FILTER_FIELD(setupdir)},
    {"configdir", configdir_command, FILTER_FIELD(configdir)},
    {"specdir", rows::field, FILTER_FIELD(specdir)},
};

#undef FILTER_NUMBER
#undef FILTER_FIELD

// ---- io ------------------------------------------------------------------

// The "data" cursor, a numeric setting: one above the last record answers
// -1 and is stored as given (queries of "data" then answer -1); a negative
// one is refused.
void index_command(const ControlService& s, const IoCommand& c, const char* value) {
  if (rows::reading(value) || rows::number_of(value) < 0) return rows::index(s, c, value);
  eb::runindex = rows::number_of(value);
  rows::reply(eb::runindex < EB_MAX_RUNINFO ? "0" : "-1");
}

const IoCommand io_commands[] = {
    {"index", index_command},
    // The same whether read or set.
    {"rawbufferinfo", [](const ControlService&, const IoCommand&, const char*) { ring_report(false); }},
    {"outputbufferinfo", [](const ControlService&, const IoCommand&, const char*) { ring_report(true); }},
};

// ---- ebio ----------------------------------------------------------------

// The data-link listen port, one for input and output.
void port_command(const ControlService& s, const ChannelCommand&, const eb::Channel&, const char* value) {
  if (rows::reading(value)) {
    rows::reply("%d", get(process.Tcp_Port));
  } else if (rows::number_of(value) < 1 || rows::number_of(value) > 65535) {
    rows::reply("-1");
  } else {
    set(process.Tcp_Port, rows::number_of(value));
    rows::no_reply(s);
  }
}

// The handler: 0 null, 1 net, 2 disc, 3 tape.
void handler_command(const ControlService& s, const ChannelCommand& c, const eb::Channel& to, const char* value) {
  if (!rows::reading(value) && (rows::number_of(value) < 0 || rows::number_of(value) > 3))
    rows::reply("-1");
  else
    rows::channel_number(s, c, to, value);
}

#define FILTER_CHANNEL_NAME(member) nullptr, [](IOchannel& c) { return std::span<char>(c.member); }

const ChannelCommand channel_commands[] = {
    {"enable", rows::enable, nullptr, nullptr},
    {"handler", handler_command, &IOchannel::handler, nullptr},
    {"stream", rows::channel_number, &IOchannel::stream, nullptr},
    {"device", rows::channel_name, FILTER_CHANNEL_NAME(device)},
    {"volume", rows::channel_name, FILTER_CHANNEL_NAME(volname)},
    {"file", rows::channel_name, FILTER_CHANNEL_NAME(filename)},
    {"port", port_command, nullptr, nullptr},
    {"data", rows::run_list, nullptr, nullptr},
};

#undef FILTER_CHANNEL_NAME

// OutModeEnable[m] = 1 for the mode m of every enabled output channel.
void modes_changed() {
  int modes[FILTER_OUTPUT_MODES] = {};
  for (const IOchannel& c : sd->OutChannel) {
    const int m = __atomic_load_n(&c.enabled, __ATOMIC_RELAXED);
    if (m > 0 && m < FILTER_OUTPUT_MODES) modes[m] = 1;
  }
  for (int m = 0; m < FILTER_OUTPUT_MODES; ++m) store(sd->OutModeEnable[m], modes[m]);
}

// ---- statistics ----------------------------------------------------------

// "clnames" and "esnames" are kinds the filter knows and does nothing for.
void nothing(const ControlService&, const StatisticsCommand&, const eb::Numbered&, const char*) {}

const StatisticsCommand statistics_commands[] = {
    {"event", rows::counter, 0, nullptr},
    {"clnames", nothing, 0, nullptr},
    {"esnames", nothing, 0, nullptr},
    {"eventall", rows::all_counters, 0, nullptr},
};

const ControlService service = {
    config_commands,
    filter_settings(),
    io_commands,
    channel_commands,
    statistics_commands,
    [] { return get(sd->systemState); },
    [](int command) {
      if (!eb::command_accepted(command, get(sd->systemState))) return -1;
      // The run control refuses a GO until an INITIALISE has set up the
      // rings a forced stop left: refused here, the client learns it.
      if (command == GO && process.rings_pending.load()) return -1;
      set(sd->new_state, command);
      return 0;
    },
    [](bool output, int stream) -> IOchannel& { return output ? sd->OutChannel[stream] : sd->InChannel; },
    [](bool output, int c) {
      return output ? eb::RunList{sd->OutRunInfo[c], &sd->NOutRunInfoRecords[c], &sd->NewOutRunInfoRecords[c]}
                    : eb::RunList{sd->InRunInfo, &sd->NInRunInfoRecords, &sd->NewInRunInfoRecords};
    },
    FILTER_OUTPUT_CHANNELS,
    FILTER_OUTPUT_MODES,
    modes_changed,
    [] { return std::span<Stat>(sd->statistics); },
    // The request lines from debug 3 on, the classes' from 4.
    [](int level) { return debug_level() > level; },
    // A command without a reply of its own answers with the last reply.
    true,
    // A numeric setting answers "0".
    true,
};

// ---- serving --------------------------------------------------------------

struct soap proto;
plosk::server::Signals signals;
plosk::server::NetSettings net;
plosk::server::SoapServer server;

int serve_one(struct soap* soap) {
  const int ret = serve_request(soap);
  if (debug_level() >= 5) std::printf("request served\n");
  return ret;
}

}  // namespace

const ControlService& filter_service() { return service; }

int serve_request(struct soap* soap) { return plosk::server::serve_soap_request(soap, soap_serve_request); }

bool bind_service() {
  // The signals the process answers, blocked in every thread it starts.
  if (!signals.open({SIGTERM, SIGINT})) std::perror("VKNFilter Main SIGTERM");
  net = plosk::server::read_net_settings("VKNFILTER", "127.0.0.1", "127.0.0.1,::1");
  soap_init(&proto);
  if (!net.error.empty()) {
    std::fprintf(stderr, "%s\n", net.error.c_str());
    return false;
  }
  plosk::server::SoapSettings s;
  s.bind_address = plosk::server::peer_text(reinterpret_cast<const sockaddr*>(&net.bind), net.bind_length);
  s.port = process.soap_port;
  s.backlog = 100;
  // As the sort's: a whole request within 2 s, a slow one dropped for the
  // next when every place is taken.
  s.request_seconds = 2;
  s.on_dropped = [](const std::string& peer, unsigned long dropped) {
    std::printf("VKNFilter: dropped a slow request from %s for the next (%lu so far)\n", peer.c_str(), dropped);
  };
  s.allowed = &net.allowed;
  s.users = &net.users;
  s.on_refused = [](const std::string& peer) { std::printf("VKNFilter: refused connection from %s\n", peer.c_str()); };
  s.on_accepted = [](const std::string& peer, int count, SOAP_SOCKET socket) {
    if (debug_level() >= 5) std::printf("%d: accepted connection from IP=%s socket=%d", count, peer.c_str(), socket);
  };
  s.on_fault = [](struct soap* soap) { soap_print_fault(soap, stderr); };
  if (!server.bind(&proto, s)) {
    soap_print_fault(&proto, stderr);
    soap_done(&proto);
    return false;
  }
  if (debug_on()) std::fprintf(stderr, "Socket connection successful: master socket = %d\n", proto.master);
  return true;
}

int serve_service() {
  return server.run(
      &proto, signals,
      [](int) {
        // The first terminating signal (or the end of the run control)
        // tells the workers to end; the process ends once the requests in
        // hand are answered.
        tidyup();
        return false;
      },
      serve_one);
}

}  // namespace vknfilter

int ns__command(struct soap* soap, char* classname, char* commandname, char* value, char** ret) {
  const char* fault = eb::control_command(vknfilter::filter_service(), classname, commandname, value);
  if (fault != nullptr) return soap_receiver_fault(soap, fault, nullptr);
  // The reply buffer is the next request's to write while this reply is
  // sent: the reply goes with a copy.
  *ret = soap_strdup(soap, eb::retstring);
  return SOAP_OK;
}

int ns__ping(struct soap*, int* ret) {
  *ret = 0;
  if (vknfilter::debug_level() >= 3) std::printf("\nns__ping:  ret %d\n", *ret);
  return SOAP_OK;
}
