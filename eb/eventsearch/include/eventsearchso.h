/* The event builder's types and the event-search stage's exported
   functions, for the generated search code "eventsearch.c" that
   ESsetupscript compiles into "eventsearch.so" (K&R-style C, compiled as
   gnu89).  The object calls back into VKNeventsearch, which exports these
   functions and the globals the generated code declares itself. */
#ifndef EVENTSEARCHSO_H
#define EVENTSEARCHSO_H

#include "action_record.h"
#include "cluster_records.h"
#include "ebstats.h"
#include "vkn_data.h"

/* ---- search primitives -------------------------------------------------- */

ClusterOutput *set_start_point(int node, int cluster);
int checknodes(int startnode, int endnode, TimeStamp64 delay, TimeStamp64 width);
int update_current_startTS(void);

#include "esactions.h"

#endif /* EVENTSEARCHSO_H */
