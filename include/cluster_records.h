// The cluster stage's records.  A cluster buffer (one buffer of the pool
// "/vknclusterbuffers") crosses from the cluster stage to the event search:
// a ClusterHeader, then ClusterOutput records of variable length, each a
// 96-byte head and n 16-byte data slots, (n + 6) x 16 bytes.  The working
// record ClusterData is process-local to the cluster stage but is handed to
// the hook libraries it loads, so its layout is fixed as well.  The buffer
// records are usable from C too (the generated event-search code reads
// them); the sizes of their arrays are the constants below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ebstats.h"

typedef struct clusterheader {
  int32_t number;       // cluster number of every record in the buffer
  int32_t nitems;       // complete records
  TimeStamp64 startTS;  // of the first record; until then the time the buffer was opened
} ClusterHeader;

typedef struct groupoutput {
  int16_t startoffset;  // first data slot of the group (-1: group not found)
  int16_t endoffset;    // its last data slot
  int32_t ninstances;   // found instances
} GroupOutput;

typedef struct instanceoutput {
  int32_t instance;  // instance number
  int32_t padding;
  uint64_t param;  // the parameter's data item, 0 when its position was not hit
} InstanceOutput;

typedef struct clusteroutput {
  uint32_t separator;   // CLUSTER_RECORD_COMPLETE, CLUSTER_RECORD_NEXT or CLUSTER_BUFFER_END
  int32_t length;       // bytes from this record to the next
  TimeStamp64 startTS;  // time of the record's first parameter
  int32_t status;       // 0 when written; the event search marks it used (1)
  uint32_t xpos;
  uint32_t ypos;
  int16_t ngroups;           // groups found
  int16_t maxgroups;         // groups the cluster type defines
  GroupOutput group[8];      // CLUSTER_MAX_GROUPS
  InstanceOutput data[256];  // CLUSTER_MAX_SLOTS
} ClusterOutput;

#include "plosk_static_assert.h"
PLOSK_STATIC_ASSERT(sizeof(ClusterHeader) == 16, "ClusterHeader is 16 bytes");
PLOSK_STATIC_ASSERT(offsetof(ClusterOutput, data) == 96, "the record head is 96 bytes");
PLOSK_STATIC_ASSERT(sizeof(ClusterOutput) == 4192, "a record of 256 slots is 4192 bytes");

#ifdef __cplusplus
#include <type_traits>

// Separators of the records of a cluster buffer.
inline constexpr uint32_t CLUSTER_RECORD_COMPLETE = 0xA55AA55A;  // a complete record
inline constexpr uint32_t CLUSTER_RECORD_NEXT = 0xB44BB44B;      // the place of the next record
inline constexpr uint32_t CLUSTER_BUFFER_END = 0x96699669;       // the end of a buffer's records

inline constexpr int CLUSTER_MAX_GROUPS = 8;
inline constexpr int CLUSTER_MAX_INSTANCES = 256;
inline constexpr int CLUSTER_MAX_PARAMS = 16;  // entries of one instance
inline constexpr int CLUSTER_MAX_SLOTS = 256;  // data slots of one record
inline constexpr int CLUSTER_RECORD_HEAD = 96;
inline constexpr int CLUSTER_SLOT_SIZE = 16;

// Bytes of a record of n data slots.
constexpr int cluster_record_bytes(int n) { return (n + 6) * CLUSTER_SLOT_SIZE; }

static_assert(sizeof(ClusterOutput::group) / sizeof(GroupOutput) == CLUSTER_MAX_GROUPS);
static_assert(sizeof(ClusterOutput::data) / sizeof(InstanceOutput) == CLUSTER_MAX_SLOTS);
static_assert(sizeof(clusterheader) == 16);
static_assert(offsetof(clusterheader, startTS) == 8);
static_assert(sizeof(groupoutput) == 8);
static_assert(sizeof(instanceoutput) == 16);
static_assert(offsetof(instanceoutput, param) == 8);
static_assert(offsetof(clusteroutput, length) == 4);
static_assert(offsetof(clusteroutput, startTS) == 8);
static_assert(offsetof(clusteroutput, status) == 16);
static_assert(offsetof(clusteroutput, xpos) == 20);
static_assert(offsetof(clusteroutput, ngroups) == 28);
static_assert(offsetof(clusteroutput, maxgroups) == 30);
static_assert(offsetof(clusteroutput, group) == 32);
static_assert(offsetof(clusteroutput, data) == CLUSTER_RECORD_HEAD);
static_assert(sizeof(clusteroutput) == 4192);
static_assert(sizeof(clusteroutput) == cluster_record_bytes(CLUSTER_MAX_SLOTS));

// The working record of one cluster: the parameters collected so far, by
// group, instance and position, with the found ones listed in hit order.
typedef struct clusterinstance {
  int number;
  int nparamsfound;                          // entries of paramsfound
  int nrequiredfound;                        // hits on required parameters
  uint16_t paramsfound[CLUSTER_MAX_PARAMS];  // positions in hit order
  uint16_t pileupdelay[CLUSTER_MAX_PARAMS];  // per position
  uint64_t param[CLUSTER_MAX_PARAMS];        // per position: the stored data item
  TimeStamp64 paramTS[CLUSTER_MAX_PARAMS];   // per position: the adjusted time of the hit
} ClusterInstance;

typedef struct clustergroup {
  int ninstances;  // entries of instancesfound
  int instancesfound[CLUSTER_MAX_INSTANCES];
  ClusterInstance instance[CLUSTER_MAX_INSTANCES];
} ClusterGroup;

typedef struct clusterdata {
  TimeStamp64 startTS;  // time of the first parameter added
  uint16_t nparams;     // parameters added
  uint16_t number;      // cluster the record was allocated for
  int ngroups;          // entries of groupsfound
  int groupsfound[CLUSTER_MAX_GROUPS];
  ClusterGroup group[CLUSTER_MAX_GROUPS];
  int slotnum;
} ClusterData;

static_assert(std::is_standard_layout_v<clusterdata>);
static_assert(offsetof(clusterinstance, paramsfound) == 12);
static_assert(offsetof(clusterinstance, pileupdelay) == 44);
static_assert(offsetof(clusterinstance, param) == 80);
static_assert(offsetof(clusterinstance, paramTS) == 208);
static_assert(sizeof(clusterinstance) == 336);
static_assert(offsetof(clustergroup, instance) == 1032);
static_assert(sizeof(clustergroup) == 1032 + 256 * 336);
static_assert(offsetof(clusterdata, nparams) == 8);
static_assert(offsetof(clusterdata, number) == 10);
static_assert(offsetof(clusterdata, ngroups) == 12);
static_assert(offsetof(clusterdata, groupsfound) == 16);
static_assert(offsetof(clusterdata, group) == 48);
static_assert(offsetof(clusterdata, slotnum) == 48 + 8 * sizeof(clustergroup));
static_assert(sizeof(clusterdata) == 696440);
#endif  // __cplusplus
