// The output thread's run: it drains the two output queues, queue 0 first,
// offers every buffer to the open channels that take its output mode (null,
// net and disc handlers with their run records) and gives it back to the
// free ring of its queue.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter.h"
#include "transfer.h"

namespace vknfilter {

namespace {

// Filled in two steps: the record step writes host and port, then the open step looks up self and
// server, both kept in host byte order.
struct NetChannel {
  char host[64] = "";
  int port = 0;
  uint32_t self = 0, server = 0;
};
NetChannel net[FILTER_OUTPUT_CHANNELS];

int null_open(int) { return 0; }
int null_close(int) { return 0; }
// The 1 makes offer count the buffer as written; a 0 from this handler would be taken for a
// failure.
int null_write(int, void*, int) { return 1; }
int null_record(int) { return 1; }
int net_close(int) { return 0; }  // the transfer library keeps the slot's socket

struct OutputFunctions {
  int (*open)(int);
  int (*close)(int);
  int (*write)(int, void*, int);
  int (*record)(int);
};

// Handler 3 (tape) has no device here: such a channel discards, as null.
const OutputFunctions output_functions[4] = {
    {null_open, null_close, null_write, null_record},
    {net_output_handler_open, net_close, net_output_handler_write, get_next_net_output_record},
    {disc_output_handler_open, disc_output_handler_close, disc_output_handler_write, get_next_disc_output_record},
    {null_open, null_close, null_write, null_record},
};

// A handler number outside 0 to 3 falls back to row 0, so a 7 in the control block discards data
// instead of indexing past the table.
const OutputFunctions& functions(int ch) {
  const int h = sd->OutChannel[ch].handler;
  return output_functions[h >= 0 && h < 4 ? h : 0];
}

// Buffers given back during this run, including empty ones and those that no channel took.
long blocks = 0;
long lost[FILTER_OUTPUT_CHANNELS] = {};

// Looks up IPv4 only and takes the first address found; on failure *addr keeps its old value.
bool resolve(const char* name, uint32_t* addr) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(res);
  return true;
}

// Offers a full buffer to the open channels that take its output mode.
void offer(void* buffer, int datalen, int /*queue*/) {
  int mode;
  std::memcpy(&mode, buffer, sizeof mode);
  for (int ch = 0; ch < FILTER_OUTPUT_CHANNELS; ++ch) {
    IOchannel& c = sd->OutChannel[ch];
    // The enabled field is switch and mode in one: 0 is off, and a channel set to 2 takes buffers
    // of mode 2 but passes over those of mode 1.
    if (c.enabled == 0 || c.enabled != mode || c.status != 1) continue;
    const int ret = functions(ch).write(ch, buffer, datalen);
    // A disc block that filled its file (0) is in that file.
    if (ret > 0 || (ret == 0 && c.handler == 2)) {
      // The statistics need one consecutive slot per channel from STAT_CHANNEL_WRITTEN on.
      count(STAT_CHANNEL_WRITTEN + ch);
      count(STAT_OUTPUT_WRITTEN);
      // Of the successful writes only a disc block that filled its file goes on from here, to have
      // the next record opened as after a failure.
      if (ret > 0) continue;
    } else {
      // The block is not written again to the record opened below, so it counts as lost.
      ++lost[ch];
      std::printf("Output: channel %d write failed (ret %d): %ld blocks lost\n", ch, ret, lost[ch]);
    }
    if (debug_on()) std::printf("%s : Finished after %ld blocks (ret %d)\n", "Output", blocks, ret);
    if (get_next_output_record(ch) != 0 && functions(ch).open(ch) == 0) {
      c.status = 1;
      return;
    }
    std::printf("Output: channel %d stopped: no further record to write to\n", ch);
    c.status = 0;
  }
}

}  // namespace

// Parses record 0, the one record used for a net channel, into net[ch] for the open that follows.
// Gives 0 when the name holds no usable port.
int get_next_net_output_record(int ch) {
  sd->NewOutRunInfoRecords[ch] = 0;
  RunInfo& rec = sd->OutRunInfo[ch][0];
  if (rec.start_block != 0 && rec.start_block >= rec.end_block) {
    sd->OutChannel[ch].status = 1;
    return 1;
  }
  std::printf("VKN TS_next_output_record; Channel %d Record=%d start %d end %d ... \n", ch, 0, rec.start_block,
              rec.end_block);
  rec.assigned = 1;
  sd->CurrentOutRunInfoRecord[ch] = 0;
  IOchannel& c = sd->OutChannel[ch];
  std::snprintf(c.volname, sizeof c.volname, "NET");
  c.stream = 1;
  char name[sizeof rec.file_name];
  // The name may fill its field without a terminator, so the copy is ended by force before strchr
  // runs. The size comes from rec.file_name, so c.filename must be at least as large.
  std::memcpy(name, rec.file_name, sizeof name);
  name[sizeof name - 1] = '\0';
  std::memcpy(c.filename, name, sizeof name);
  // The name has the form host:port. From "alpha:9000" the cut leaves "alpha" in c.filename and in
  // host, and 9000 becomes the port.
  char* colon = std::strchr(c.filename, ':');
  if (colon == nullptr) return 0;
  *colon = '\0';
  std::snprintf(net[ch].host, sizeof net[ch].host, "%s", c.filename);
  char* end = nullptr;
  const long port = std::strtol(colon + 1, &end, 10);
  if (end == colon + 1 || port <= 0 || port > 65535) return 0;
  net[ch].port = static_cast<int>(port);
  if (debug_level() >= 2) std::printf("VKN TS Output: Host %s port %d ...\n", net[ch].host, net[ch].port);
  return 1;
}

// Relies on the host and port left by get_next_net_output_record. Gives 0 once connected and -1 on
// a failed lookup or when the output is told to end.
int net_output_handler_open(int ch) {
  char self[16] = "";
  ::gethostname(self, sizeof self - 1);
  if (!resolve(self, &net[ch].self) && !resolve("localhost", &net[ch].self)) {
    std::printf("VKN TS Output: Couldn't find host entry <%s>: %s\n", self, std::strerror(errno));
    return -1;
  }
  if (!resolve(net[ch].host, &net[ch].server)) {
    std::printf("VKN TS Output: Couldn't find host entry <%s>: %s\n", net[ch].host, std::strerror(errno));
    return -1;
  }
  std::printf("VKN TS Output: EB=%08x TS[%d]=%08x\n", net[ch].self, ch, net[ch].server);
  const int size = load(sd->outputbuffersize);
  std::printf("VKN TS Output: Initialising communication with tape server %s Length %d\n", net[ch].host, size);
  // Selects the channel for the transfer calls below, which carry no channel number themselves.
  transferSetUser(ch);
  transferBlockSize(size);
  transferPort(net[ch].port);
  transferMode(3);
  // Retries about once a second and holds the output thread meanwhile. The state is looked at only
  // after a failed attempt, so one attempt is made even while flushing.
  for (;;) {
    const int ret = transferInit(net[ch].host);
    if (ret == 0) break;
    eb::wait_msecs(1000);
    std::printf("VKN TS Output: Initialising communication with tape server ret=%d\n", ret);
    if (get(sd->outputState) > GOING) return -1;
  }
  std::printf("\nVKN TS Output: Resetting communication with tape server %s\n", net[ch].host);
  transferTxReset();
  return 0;
}

int net_output_handler_write(int ch, void* buffer, int datalen) {
  transferSetUser(ch);
  // The first 32 bytes of the buffer stay behind; datalen is passed on unreduced.
  const int ret = transferTxData(static_cast<unsigned char*>(buffer) + 32, sd->OutChannel[ch].stream, datalen);
  if (debug_level() & 2) std::printf("VKN TS_transfer: transferTxData returned status = %d\n", ret);
  // The library reports success as 0, which offer would take for a failed net write, hence the 1.
  if (ret == 0) return 1;
  if (ret == -2) {
    transferTxReset();
    return -2;
  }
  return ret;
}

// Closing comes first, so the old record is finished before another is chosen. With no run records
// only handler 0 may go on, since it needs no file or host.
int get_next_output_record(int ch) {
  output_channel_close(ch);
  IOchannel& c = sd->OutChannel[ch];
  int ok;
  if (sd->NOutRunInfoRecords[ch] > 0) {
    ok = functions(ch).record(ch);
  } else if (c.handler != 0) {
    std::printf("%s: No run records defined for channel %d...\n", "Output", ch);
    ok = 0;
  } else {
    ok = 1;
  }
  if (ok && c.handler != 0)
    std::printf("%s Next_Record: %s\n", "Output", c.filename);
  else if (!ok)
    std::printf("%s Next_Record: List completed ...\n", "Output");
  return ok;
}

int output_channel_open(int ch) {
  IOchannel& c = sd->OutChannel[ch];
  if (c.enabled == 0) return 0;
  std::printf("%s: channel %d opening ...\n", "Output", ch);
  // One enabled channel without a record turns the whole output to FLUSHING, even if other
  // channels did open.
  if (get_next_output_record(ch) == 0) {
    set(sd->outputState, FLUSHING);
    return 0;
  }
  const int ret = functions(ch).open(ch);
  if (ret == 0) c.status = 1;
  std::printf("Output: channel %d open ... ret %d\n", ch, ret);
  return 1;
}

void output_channels_open() {
  for (int ch = 0; ch < FILTER_OUTPUT_CHANNELS; ++ch) output_channel_open(ch);
}

// Clearing status makes a second call harmless: the handler's close runs only for an enabled
// channel whose status is still 1.
void output_channel_close(int ch) {
  IOchannel& c = sd->OutChannel[ch];
  if (c.enabled != 0 && c.status == 1) functions(ch).close(ch);
  c.status = 0;
}

void output_preinitialise() {
  output_channels_close();
  if (debug_level() >= 2) {
    static const char* const names[] = {"Output: Null handler connected ...", "Output: Net handler connected ...",
                                        "Output: Disc handler connected ..."};
    const int h = sd->OutChannel[0].handler;
    if (h >= 0 && h < 3) std::printf("%s\n", names[h]);
  }
}

void output_channels_close() {
  for (int ch = 0; ch < FILTER_OUTPUT_CHANNELS; ++ch) output_channel_close(ch);
}

void output_run() {
  // With transmission off no channel is opened, yet the loop below still takes and returns
  // buffers, so the threads that fill them do not run dry.
  if (load(sd->transmit_state_output) != 0) output_channels_open();
  // A channel without records set FLUSHING: the drain ends once the queues
  // are empty.
  if (get(sd->outputState) != FLUSHING) set(sd->outputState, GOING);
  blocks = 0;
  for (long& l : lost) l = 0;
  for (;;) {
    int datalen = 0, queue = 0;
    void* buffer = output_ready_buffer_get(&datalen, &queue);
    if (buffer == nullptr) {
      std::printf("Output finishing ...\n");
      std::printf("Output : Finished after %ld blocks\n", blocks);
      return;
    }
    count(STAT_OUTPUT_TAKEN);
    // An empty buffer is not offered, but it is still returned and counted.
    if (datalen != 0 && load(sd->transmit_state_output) != 0) offer(buffer, datalen, queue);
    if (output_free_buffer_put(buffer, queue) != 1) {
      std::printf("Output finishing: buffer return %d \n", queue);
      std::printf("Output : Finished after %ld blocks\n", blocks);
      return;
    }
    ++blocks;
    // Looked at only after the buffer went back, so stopping never keeps one out of its ring.
    // FLUSHING lies between the two tests and lets the drain go on.
    const int s = get(sd->outputState);
    if (s < GOING) {
      std::printf("Output : Finished after %ld blocks\n", blocks);
      return;
    }
    if (s >= FLUSHED) {
      std::printf("Output finishing: state %d \n", s);
      std::printf("Output : Finished after %ld blocks\n", blocks);
      return;
    }
  }
}

}  // namespace vknfilter
