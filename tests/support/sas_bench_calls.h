// The calls the spectrum servers' benchmarks time, over a client of the
// spectrum access protocol: a read whose reply must carry `bytes` of counts,
// and a null call.  Each says whether the call succeeded.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

#include "sas_clnt.h"
#include "sas_protocol.h"

namespace plosk::test {

inline bool sas_read_call(CLIENT* c, RDS_ARG* arg, uint32_t bytes, timeval timeout) {
  RDS_RTN r{};
  const bool ok = clnt_call(c, SAS_READ_SPECTRUM, sas_xdrproc(xdr_RDS_ARG), reinterpret_cast<char*>(arg),
                            sas_xdrproc(xdr_RDS_RTN), reinterpret_cast<char*>(&r), timeout) == RPC_SUCCESS &&
                  r.status == SAS_OK && r.data.data.len == bytes;
  xdr_free(sas_xdrproc(xdr_RDS_RTN), reinterpret_cast<char*>(&r));
  return ok;
}

inline bool sas_null_call(CLIENT* c, timeval timeout) {
  const auto xvoid = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
  return clnt_call(c, SAS_NULL_PROC, xvoid, nullptr, xvoid, nullptr, timeout) == RPC_SUCCESS;
}

}  // namespace plosk::test
