// The bounds of a request of the scheduler's SOAP service.
#include "soap_limits.h"

#include <sys/socket.h>

#include "soapH.h"

namespace zqsched {

void soap_request_limits(struct soap* soap) {
  soap_set_imode(soap, SOAP_XML_STRICT);
  soap->accept_timeout = -100000;
  soap->recv_timeout = -100000;
  soap->send_timeout = 5;
  soap->transfer_timeout = 2;
  soap->recv_maxlength = 65536;
  soap->maxlevel = 32;
  soap->socket_flags = MSG_NOSIGNAL;
}

}  // namespace zqsched
