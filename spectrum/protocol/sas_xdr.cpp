// XDR routines of the spectrum access protocol: each encodes and decodes its
// fields in wire order and fails as soon as one field fails.  Strings and
// byte arrays are bounded by the protocol's limits or by the datagram.
#include "sas_protocol.h"

namespace {

// These bounds do not count the terminating null, so a decoded path of 255 characters takes 256
// bytes of memory. A longer string fails the whole message.
constexpr u_int kNameMax = 32;
constexpr u_int kPathMax = 255;
// Byte arrays and texts have no bound of their own in the protocol, but no
// datagram of it can be longer than the socket buffers: a length beyond
// that is refused before anything is allocated for it.
constexpr u_int kUnbounded = SAS_SOCKET_BUFFER;

// Moves n words with no count in front, so both ends must agree on n. After a failure in decoding,
// the words before the failing one are already overwritten.
bool_t u_ints(XDR* x, u_int* v, u_int n) {
  for (u_int i = 0; i < n; ++i)
    if (!xdr_u_int(x, &v[i])) return FALSE;
  return TRUE;
}

}  // namespace

extern "C" {

bool_t xdr_STAT(XDR* x, STAT* v) {
  // An enum on the wire; the value is passed on as it came, the procedures
  // check the range where they use it.
  int32_t i = static_cast<int32_t>(*v);
  // The local is loaded from *v beforehand because the same call also encodes, and in free mode it
  // writes the old value back unchanged.
  if (!xdr_int(x, &i)) return FALSE;
  *v = static_cast<STAT>(i);
  return TRUE;
}

// Decoding allocates the string when *v is null and otherwise writes into the memory it points at,
// so the caller must clear the pointer first.
bool_t xdr_USERNAME(XDR* x, USERNAME* v) { return xdr_string(x, v, kNameMax); }
bool_t xdr_PASSWORD(XDR* x, PASSWORD* v) { return xdr_string(x, v, kNameMax); }
bool_t xdr_PATHNAME(XDR* x, PATHNAME* v) { return xdr_string(x, v, kPathMax); }
// Opaque data is padded to a multiple of 4 on the wire; the sizes 20, 8 and 4 used here need no
// padding.
bool_t xdr_TIMEDATE(XDR* x, char* v) { return xdr_opaque(x, v, 20); }
bool_t xdr_MAP(XDR* x, MAP* v) { return xdr_u_int(x, v); }
bool_t xdr_CAPABILITY(XDR* x, char* v) { return xdr_opaque(x, v, 8); }
bool_t xdr_BASE(XDR* x, u_int* v) { return u_ints(x, v, 8); }
bool_t xdr_RANGE(XDR* x, u_int* v) { return u_ints(x, v, 8); }
bool_t xdr_SASSIZE(XDR* x, u_int* v) { return u_ints(x, v, 8); }
bool_t xdr_DIMENSION(XDR* x, DIMENSION* v) { return xdr_u_int(x, v); }
bool_t xdr_ARRAYTYPE(XDR* x, ARRAYTYPE* v) { return xdr_u_int(x, v); }
bool_t xdr_ARRAYLAYOUT(XDR* x, ARRAYLAYOUT* v) { return xdr_u_int(x, v); }
bool_t xdr_STRINGTYPE(XDR* x, STRINGTYPE* v) { return xdr_u_int(x, v); }
bool_t xdr_STRINGID(XDR* x, STRINGID* v) { return xdr_u_int(x, v); }
bool_t xdr_cookje(XDR* x, cookje* v) { return xdr_u_int(x, v); }
bool_t xdr_COUNTVALUE(XDR* x, char* v) { return xdr_opaque(x, v, 4); }

// The wire form is a length word, the bytes and padding to a multiple of 4: 5 bytes take 4 + 5 + 3
// = 12. A decoded length of 0 allocates nothing, so val then stays null if it was cleared.
bool_t xdr_SAS_BYTES(XDR* x, SAS_BYTES* v) {
  return xdr_bytes(x, &v->val, &v->len, kUnbounded);
}

bool_t xdr_ATTRIB(XDR* x, ATTRIB* v) {
  return xdr_ARRAYLAYOUT(x, &v->layout) && xdr_ARRAYTYPE(x, &v->type);
}

bool_t xdr_AUTH_ARG(XDR* x, AUTH_ARG* v) {
  return xdr_USERNAME(x, &v->id) && xdr_PASSWORD(x, &v->pass) && xdr_u_int(x, &v->mode);
}

bool_t xdr_AUTH_RTN(XDR* x, AUTH_RTN* v) {
  if (!xdr_STAT(x, &v->status)) return FALSE;
  // A failed status is a complete message, so this returns TRUE; FALSE would report an encoding or
  // decoding error instead.
  if (v->status != SAS_OK) return TRUE;
  return xdr_CAPABILITY(x, v->cap);
}

bool_t xdr_CRS_ARG(XDR* x, CRS_ARG* v) {
  return xdr_CAPABILITY(x, v->cap) && xdr_PATHNAME(x, &v->path) &&
         xdr_DIMENSION(x, &v->dim) && xdr_BASE(x, v->bse) && xdr_RANGE(x, v->rng) &&
         xdr_ARRAYLAYOUT(x, &v->layout1) && xdr_ARRAYTYPE(x, &v->type1) &&
         xdr_ARRAYLAYOUT(x, &v->layout2) && xdr_ARRAYTYPE(x, &v->type2);
}

bool_t xdr_DLS_ARG(XDR* x, DLS_ARG* v) {
  return xdr_CAPABILITY(x, v->cap) && xdr_PATHNAME(x, &v->path);
}

bool_t xdr_LUS_ARG(XDR* x, LUS_ARG* v) { return xdr_DLS_ARG(x, v); }

// Takes a fixed 144 bytes: 4 for the dimension, 40 for the dates, 64 for base and range, 16 for
// the masks, 16 for the arrays and 4 for the address.
bool_t xdr_LUS_DATA(XDR* x, LUS_DATA* v) {
  if (!(xdr_DIMENSION(x, &v->dim) && xdr_TIMEDATE(x, v->creation) &&
        xdr_TIMEDATE(x, v->modification) && xdr_BASE(x, v->bse) && xdr_RANGE(x, v->rng) &&
        xdr_MAP(x, &v->information) && xdr_MAP(x, &v->annotation) &&
        xdr_MAP(x, &v->calibration) && xdr_MAP(x, &v->efficiency)))
    return FALSE;
  // xdr_vector puts no count on the wire, so the number 2 is part of the protocol.
  if (!xdr_vector(x, reinterpret_cast<char*>(v->array), 2, sizeof(ATTRIB),
                  sas_xdrproc(xdr_ATTRIB)))
    return FALSE;
  return xdr_u_int(x, &v->address);
}

bool_t xdr_LUS_RTN(XDR* x, LUS_RTN* v) {
  if (!xdr_STAT(x, &v->status)) return FALSE;
  if (v->status != SAS_OK) return TRUE;
  return xdr_LUS_DATA(x, &v->data);
}

bool_t xdr_RDSTR_ARG(XDR* x, RDSTR_ARG* v) {
  return xdr_CAPABILITY(x, v->cap) && xdr_PATHNAME(x, &v->path) &&
         xdr_STRINGTYPE(x, &v->stype) && xdr_STRINGID(x, &v->snumber);
}

bool_t xdr_RDSTR_RTN(XDR* x, RDSTR_RTN* v) {
  if (!xdr_STAT(x, &v->status)) return FALSE;
  // In free mode the status is read from memory: a client that changes it before freeing the reply
  // leaves the text allocated.
  if (v->status != SAS_OK) return TRUE;
  return xdr_SAS_BYTES(x, &v->data);
}

// If a later field fails, the path already allocated is not released here; the dispatcher does
// that by running the same routine in free mode.
bool_t xdr_WRSTR_ARG(XDR* x, WRSTR_ARG* v) {
  return xdr_CAPABILITY(x, v->cap) && xdr_PATHNAME(x, &v->path) &&
         xdr_STRINGTYPE(x, &v->stype) && xdr_STRINGID(x, &v->snumber) &&
         xdr_SAS_BYTES(x, &v->data);
}

bool_t xdr_RDN_ARG(XDR* x, RDN_ARG* v) {
  return xdr_CAPABILITY(x, v->cap) && xdr_PATHNAME(x, &v->path) &&
         xdr_cookje(x, &v->cookje) && xdr_u_int(x, &v->count);
}

// Calls itself through xdr_pointer, one level deeper for each entry. With the flag word that
// announces it, an entry with a name of 5 characters takes 4 + 4 + 8 + 4 + 4 = 24 bytes, which is
// what kShmServerCharge counts.
bool_t xdr_RDN_LIST(XDR* x, RDN_LIST* v) {
  return xdr_string(x, &v->name, kPathMax) && xdr_u_int(x, &v->type) &&
         xdr_cookje(x, &v->cookje) &&
         xdr_pointer(x, reinterpret_cast<char**>(&v->next), sizeof(RDN_LIST),
                     sas_xdrproc(xdr_RDN_LIST));
}

bool_t xdr_RDN_OK(XDR* x, RDN_OK* v) {
  // An empty list is just a zero flag word. With the status before it and the end flag after it,
  // that makes the 12 bytes of kListingOverhead.
  return xdr_pointer(x, reinterpret_cast<char**>(&v->list), sizeof(RDN_LIST),
                     sas_xdrproc(xdr_RDN_LIST)) &&
         xdr_bool(x, &v->end);
}

bool_t xdr_RDN_RTN(XDR* x, RDN_RTN* v) {
  if (!xdr_STAT(x, &v->status)) return FALSE;
  if (v->status != SAS_OK) return TRUE;
  return xdr_RDN_OK(x, &v->ok);
}

bool_t xdr_RDS_ARG(XDR* x, RDS_ARG* v) {
  // The sizes in s stand between range and type; a write request has no such field, so the two
  // layouts part after the range.
  return xdr_CAPABILITY(x, v->cap) && xdr_PATHNAME(x, &v->path) &&
         xdr_u_int(x, &v->number) && xdr_u_int(x, &v->offset) && xdr_u_int(x, &v->count) &&
         xdr_BASE(x, v->bse) && xdr_RANGE(x, v->rng) && xdr_SASSIZE(x, v->s) &&
         xdr_ARRAYTYPE(x, &v->type);
}

bool_t xdr_RDS_STR(XDR* x, RDS_STR* v) {
  return xdr_u_int(x, &v->flag) && xdr_SAS_BYTES(x, &v->data);
}

// The largest read reply takes 4 + 4 + 4 + 8192 = 8204 bytes, leaving 596 of the socket buffer for
// the RPC header.
bool_t xdr_RDS_RTN(XDR* x, RDS_RTN* v) {
  if (!xdr_STAT(x, &v->status)) return FALSE;
  if (v->status != SAS_OK) return TRUE;
  return xdr_RDS_STR(x, &v->data);
}

bool_t xdr_WRS_ARG(XDR* x, WRS_ARG* v) {
  return xdr_CAPABILITY(x, v->cap) && xdr_PATHNAME(x, &v->path) &&
         xdr_u_int(x, &v->number) && xdr_u_int(x, &v->offset) && xdr_u_int(x, &v->count) &&
         xdr_BASE(x, v->bse) && xdr_RANGE(x, v->rng) && xdr_ARRAYTYPE(x, &v->type) &&
         xdr_SAS_BYTES(x, &v->data);
}

bool_t xdr_WRS_RTN(XDR* x, WRS_RTN* v) {
  if (!xdr_STAT(x, &v->status)) return FALSE;
  if (v->status != SAS_OK) return TRUE;
  return xdr_u_int(x, &v->flag);
}

bool_t xdr_CAO_ARG(XDR* x, CAO_ARG* v) {
  // Here the status is an ordinary last field of a request, so no other field depends on its
  // value.
  return xdr_CAPABILITY(x, v->cap) && xdr_PATHNAME(x, &v->path) &&
         xdr_u_int(x, &v->number) && xdr_ARRAYLAYOUT(x, &v->layout) &&
         xdr_ARRAYTYPE(x, &v->type) && xdr_STAT(x, &v->status);
}

bool_t xdr_UNA_ARG(XDR* x, UNA_ARG* v) { return xdr_CAPABILITY(x, v->cap); }
bool_t xdr_GER_ARG(XDR* x, GER_ARG* v) { return xdr_UNA_ARG(x, v); }

bool_t xdr_GER_RTN(XDR* x, GER_RTN* v) {
  // The status is not tested: the text follows a failure too, and a decoder must read it in either
  // case.
  return xdr_STAT(x, &v->status) && xdr_string(x, &v->text, kUnbounded);
}

bool_t xdr_ZRS_ARG(XDR* x, ZRS_ARG* v) {
  return xdr_CAPABILITY(x, v->cap) && xdr_PATHNAME(x, &v->path) && xdr_u_int(x, &v->number);
}

const char* soapsasErrMsg(int32_t code) {
  using plosk::spectrum::sas_status_text;
  if (code == SAS_RPC_ERROR) return "RPC error";
  if (const char* t = sas_status_text(code)) return t;
  // A full word such as 0x01010005 becomes 5 once the base is taken off and is looked up like a
  // bare code. The comparison also keeps negative codes out of the subtraction, where a very low
  // one would overflow.
  if (code > plosk::spectrum::kSasStatusBase)
    if (const char* t = sas_status_text(code - plosk::spectrum::kSasStatusBase)) return t;
  return "Unknown error";
}

}  // extern "C"
