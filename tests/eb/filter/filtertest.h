// Helpers of VKNFilter's tests: the filter's control block, pools and rings
// set up in this process, and its control service reached over SOAP.
#pragma once

#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "filter.h"
#include "soapclient.h"

namespace filtertest {

// The block, small pools and fresh rings in this process (once; later calls
// only set the rings up afresh, with up to 64 input and 16 output buffers
// per queue).
inline Serverdata* filter_setup(int inputs = 8, int outputs = 4, int size = 1024) {
  using namespace vknfilter;
  static bool made = false;
  if (!made) {
    if (!control_space_init()) std::abort();
    variables_init();
    sd->maxinputbuffers = std::max(inputs, 64);
    sd->maxoutputbuffers = std::max(outputs, 16);
    sd->inputbuffersize = sd->filterbuffersize = sd->outputbuffersize = size;
    if (buffer_space_init() != 0 || buffers_init() != 0) std::abort();
    made = true;
  }
  sd->maxinputbuffers = inputs;
  sd->maxoutputbuffers = outputs;
  input_buffers_init();
  output_buffers_init();
  filter_buffers_init();
  return sd;
}

// The entries of a ring, read under the rings' lock: the way a thread that
// does not own the ring reads it while the workers run.
inline int locked_entries(const data_transfer& d, int slots) {
  sem_t* lock = &vknfilter::sd->bufferaccess_sem_key;
  while (sem_wait(lock) != 0 && errno == EINTR) {
  }
  const int n = vknfilter::entries(d, slots);
  sem_post(lock);
  return n;
}

constexpr int kPort = 15550;

// A command of VKNFilter's service: the reply, or "FAULT:" and the fault.
inline std::string command(const std::string& cls, const std::string& cmd, const std::string& value,
                           int port = kPort) {
  return ebtest::command(cls, cmd, value, port, "urn:vknFilter");
}
inline std::string ping(int port = kPort) { return ebtest::ping(port, "urn:vknFilter"); }

}  // namespace filtertest
