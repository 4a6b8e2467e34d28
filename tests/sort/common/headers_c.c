/* The sort's records as plug-ins and user code written in C see them. */
#include "sort_cntl_struct.h"
#include "sort_msgcomms.h"
#include "sort_runfile.h"
#include "tsspy_ring.h"

int sort_table_size_from_c(void) { return (int)sizeof(sort_cntl_struct); }
int sort_event_statistics_offset_from_c(void) { return (int)offsetof(sort_cntl_struct, event_statistics); }
int tsspy_age_offset_from_c(int i) { return (int)TSSPY_AGE_OFFSET(i); }
