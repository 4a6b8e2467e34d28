#include "logger_protocol.h"

namespace plosk::logger {

bool_t xdr_log_message_args(XDR* xdrs, log_message_args* a) {
  return xdr_u_int(xdrs, &a->id) && xdr_u_int(xdrs, &a->msgclass) &&
         xdr_u_int(xdrs, &a->severity) && xdr_string(xdrs, &a->source, kSourceMax) &&
         xdr_string(xdrs, &a->text, kTextMax);
}

bool_t xdr_log_message_result(XDR* xdrs, log_message_result* r) {
  return xdr_enum(xdrs, &r->status) && xdr_u_int(xdrs, &r->id);
}

}  // namespace plosk::logger
