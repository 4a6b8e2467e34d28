// Messages of the spectrum access protocol (ONC RPC version 2 over UDP) and
// their XDR routines, shared by the servers and the clients.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

#include "sas_status.h"

extern "C" {

// Program number of the shared-memory server; the memory server uses
// 28000000 + (port mod 1000).
#define SAS_PELLORIN_PROG 28000235u
// The memory server's rule gives the same program number for this port: 10235 mod 1000 is 235, and
// 28000000 + 235 is SAS_PELLORIN_PROG.
#define SAS_PELLORIN_PORT 10235
#define SAS_VERS 2u
// Exceeds SAS_MAX_READ_BYTES by 608 bytes, which leaves room for the RPC header and the reply's
// own words around a full read.
#define SAS_SOCKET_BUFFER 8800
// Counts bytes, not elements: with elements of 4 bytes, 2048 of them fill a read. It also caps the
// budget of a name listing.
#define SAS_MAX_READ_BYTES 8192u
// At a charge of 16 bytes or more an entry, the largest budget of 8180 bytes holds at most 511
// entries, so the bytes run out before this limit is reached.
#define SAS_LISTING_ENTRIES 1024

// Procedure numbers (7 is not assigned).
enum SAS_PROC : uint32_t {
  // Answered by the dispatcher itself with an empty reply, so it has no row in SAS_PROCEDURE_LIST.
  SAS_NULL_PROC = 0,
  SAS_AUTHORISE = 1,
  SAS_CREATE_SPECTRUM = 2,
  SAS_DELETE_SPECTRUM = 3,
  SAS_LOOKUP_SPECTRUM = 4,
  SAS_READ_STRING = 5,
  SAS_WRITE_STRING = 6,
  SAS_READ_NAMES = 8,
  SAS_READ_SPECTRUM = 9,
  SAS_WRITE_SPECTRUM = 10,
  SAS_CHANGE_ARRAY_OPTIONS = 11,
  SAS_UNAUTHORISE = 12,
  SAS_GENERATE_ERROR_REPORT = 13,
  SAS_ZERO_SPECTRUM = 14
};

#define SAS_SPECTRUM 1u
#define SAS_DIRECTORY 2u
#define SAS_RPC_ERROR 0xFFFF

typedef char* USERNAME;
typedef char* PASSWORD;
typedef char* PATHNAME;
// Travels as 20 raw bytes, so a reader cannot count on a terminating null.
typedef char TIMEDATE[20];
typedef u_int MAP;
typedef char CAPABILITY[8];
// All eight words are kept and sent whatever the dimension. As function parameters these arrays
// become u_int*, which is why their XDR routines take a plain pointer.
typedef u_int BASE[8];
typedef u_int RANGE[8];
typedef u_int SASSIZE[8];
typedef u_int DIMENSION;
typedef u_int ARRAYTYPE;
typedef u_int ARRAYLAYOUT;
typedef u_int STRINGTYPE;
typedef u_int STRINGID;
// Structures with a member of the same name declare it as ::cookje, because in C++ a member may
// not change the meaning of a name already used in its class.
typedef u_int cookje;
typedef char COUNTVALUE[4];

// Variable-length opaque data.
typedef struct SAS_BYTES {
  u_int len;
  char* val;
} SAS_BYTES;

typedef struct ATTRIB {
  ARRAYLAYOUT layout;
  ARRAYTYPE type;
} ATTRIB;

typedef struct AUTH_ARG {
  USERNAME id;
  PASSWORD pass;
  u_int mode;
} AUTH_ARG;

// Union results: the arm is on the wire only when status is SAS_OK.
typedef struct AUTH_RTN {
  STAT status;
  CAPABILITY cap;
} AUTH_RTN;

typedef struct CRS_ARG {
  CAPABILITY cap;
  PATHNAME path;
  DIMENSION dim;
  BASE bse;
  RANGE rng;
  ARRAYLAYOUT layout1;
  ARRAYTYPE type1;
  ARRAYLAYOUT layout2;
  ARRAYTYPE type2;
} CRS_ARG;

typedef struct DLS_ARG {
  CAPABILITY cap;
  PATHNAME path;
} DLS_ARG;

// Though only an alias, it needs an xdr_LUS_ARG of its own: the dispatcher forms the routine's
// name by putting xdr_ before the argument type.
typedef DLS_ARG LUS_ARG;

typedef struct LUS_DATA {
  DIMENSION dim;
  TIMEDATE creation;
  TIMEDATE modification;
  BASE bse;
  RANGE rng;
  // fill_lookup sets one bit for each text present, counted from the top: slot 0 is 0x80000000.
  // Here all 32 bits are in use; the three masks below have 8 slots, so only their top byte can be
  // set.
  MAP information;
  MAP annotation;
  MAP calibration;
  MAP efficiency;
  ATTRIB array[2];
  u_int address;
} LUS_DATA;

typedef struct LUS_RTN {
  STAT status;
  LUS_DATA data;
} LUS_RTN;

typedef struct RDSTR_ARG {
  CAPABILITY cap;
  PATHNAME path;
  STRINGTYPE stype;
  STRINGID snumber;
} RDSTR_ARG;

typedef struct RDSTR_RTN {
  STAT status;
  SAS_BYTES data;
} RDSTR_RTN;

typedef struct WRSTR_ARG {
  CAPABILITY cap;
  PATHNAME path;
  STRINGTYPE stype;
  STRINGID snumber;
  SAS_BYTES data;
} WRSTR_ARG;

typedef struct RDN_ARG {
  CAPABILITY cap;
  PATHNAME path;
  ::cookje cookje;
  // A size in bytes, not a number of entries: listing_budget caps it and takes the reply's fixed
  // words off.
  u_int count;
} RDN_ARG;

typedef struct RDN_LIST {
  char* name;
  u_int type;
  ::cookje cookje;
  // Null ends the list. The encoder follows these links and does not look at the array the entries
  // lie in.
  struct RDN_LIST* next;
} RDN_LIST;

typedef struct RDN_OK {
  RDN_LIST* list;
  bool_t end;
} RDN_OK;

typedef struct RDN_RTN {
  STAT status;
  RDN_OK ok;
} RDN_RTN;

typedef struct RDS_ARG {
  CAPABILITY cap;
  PATHNAME path;
  u_int number;
  u_int offset;
  u_int count;
  BASE bse;
  RANGE rng;
  SASSIZE s;
  ARRAYTYPE type;
} RDS_ARG;

typedef struct RDS_STR {
  u_int flag;
  SAS_BYTES data;
} RDS_STR;

typedef struct RDS_RTN {
  STAT status;
  RDS_STR data;
} RDS_RTN;

typedef struct WRS_ARG {
  CAPABILITY cap;
  PATHNAME path;
  u_int number;
  u_int offset;
  u_int count;
  BASE bse;
  RANGE rng;
  ARRAYTYPE type;
  SAS_BYTES data;
} WRS_ARG;

typedef struct WRS_RTN {
  STAT status;
  u_int flag;
} WRS_RTN;

typedef struct CAO_ARG {
  CAPABILITY cap;
  PATHNAME path;
  u_int number;
  ARRAYLAYOUT layout;
  ARRAYTYPE type;
  STAT status;
} CAO_ARG;

typedef struct UNA_ARG {
  CAPABILITY cap;
} UNA_ARG;

typedef UNA_ARG GER_ARG;

typedef struct GER_RTN {
  STAT status;
  // A null pointer cannot be encoded as a string, so a report without text needs an empty one.
  char* text;
} GER_RTN;

typedef struct ZRS_ARG {
  CAPABILITY cap;
  PATHNAME path;
  u_int number;
} ZRS_ARG;

bool_t xdr_STAT(XDR*, STAT*);
bool_t xdr_USERNAME(XDR*, USERNAME*);
bool_t xdr_PASSWORD(XDR*, PASSWORD*);
bool_t xdr_PATHNAME(XDR*, PATHNAME*);
bool_t xdr_TIMEDATE(XDR*, char*);
bool_t xdr_MAP(XDR*, MAP*);
bool_t xdr_CAPABILITY(XDR*, char*);
bool_t xdr_BASE(XDR*, u_int*);
bool_t xdr_RANGE(XDR*, u_int*);
bool_t xdr_SASSIZE(XDR*, u_int*);
bool_t xdr_DIMENSION(XDR*, DIMENSION*);
bool_t xdr_ARRAYTYPE(XDR*, ARRAYTYPE*);
bool_t xdr_ARRAYLAYOUT(XDR*, ARRAYLAYOUT*);
bool_t xdr_STRINGTYPE(XDR*, STRINGTYPE*);
bool_t xdr_STRINGID(XDR*, STRINGID*);
bool_t xdr_cookje(XDR*, cookje*);
bool_t xdr_COUNTVALUE(XDR*, char*);
bool_t xdr_SAS_BYTES(XDR*, SAS_BYTES*);
bool_t xdr_ATTRIB(XDR*, ATTRIB*);
bool_t xdr_AUTH_ARG(XDR*, AUTH_ARG*);
bool_t xdr_AUTH_RTN(XDR*, AUTH_RTN*);
bool_t xdr_CRS_ARG(XDR*, CRS_ARG*);
bool_t xdr_DLS_ARG(XDR*, DLS_ARG*);
bool_t xdr_LUS_ARG(XDR*, LUS_ARG*);
bool_t xdr_LUS_DATA(XDR*, LUS_DATA*);
bool_t xdr_LUS_RTN(XDR*, LUS_RTN*);
bool_t xdr_RDSTR_ARG(XDR*, RDSTR_ARG*);
bool_t xdr_RDSTR_RTN(XDR*, RDSTR_RTN*);
bool_t xdr_WRSTR_ARG(XDR*, WRSTR_ARG*);
bool_t xdr_RDN_ARG(XDR*, RDN_ARG*);
bool_t xdr_RDN_LIST(XDR*, RDN_LIST*);
bool_t xdr_RDN_OK(XDR*, RDN_OK*);
bool_t xdr_RDN_RTN(XDR*, RDN_RTN*);
bool_t xdr_RDS_ARG(XDR*, RDS_ARG*);
bool_t xdr_RDS_STR(XDR*, RDS_STR*);
bool_t xdr_RDS_RTN(XDR*, RDS_RTN*);
bool_t xdr_WRS_ARG(XDR*, WRS_ARG*);
bool_t xdr_WRS_RTN(XDR*, WRS_RTN*);
bool_t xdr_CAO_ARG(XDR*, CAO_ARG*);
bool_t xdr_UNA_ARG(XDR*, UNA_ARG*);
bool_t xdr_GER_ARG(XDR*, GER_ARG*);
bool_t xdr_GER_RTN(XDR*, GER_RTN*);
bool_t xdr_ZRS_ARG(XDR*, ZRS_ARG*);

// Text of a status in either form: the bare code 0..9 or 0x22..0x24 (the
// shared-memory store's own), the full word 0x01010001..0x01010009 or
// 0x01010022..0x01010024, or 0xFFFF ("RPC error"); anything else is
// "Unknown error".  Static text.
const char* soapsasErrMsg(int32_t code);

}  // extern "C"

// Casts an XDR routine to the library's procedure type.
template <class T>
inline xdrproc_t sas_xdrproc(bool_t (*fn)(XDR*, T*)) {
  // The cast drops T, so the compiler no longer checks that the object handed over with the
  // routine is of the type it expects.
  return reinterpret_cast<xdrproc_t>(fn);
}
