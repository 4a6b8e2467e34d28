/* The event output primitives and the run-time actions that the stage
   VKNeventsearch exports to its generated search code, for C (the
   generated code, through "eventsearchso.h") and C++ (the stage). */
#ifndef ESACTIONS_H
#define ESACTIONS_H

#include "action_record.h"
#include "cluster_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- event output: e is the event channel (1 or 2) ------------------------ */

int ESoutputStart(int e);
int ESoutputevent(int e, int node, int cluster);
int ESoutputcluster(int e, int node, int cluster);
int ESoutputclusters(int e, int node);
int ESoutputEnd(int e);
int ESoutputFlush(int e);
int ESoutputQXStart(int e);
int ESoutputQXevent(int e, int node, int cluster);
int ESoutputQXcluster(int e, int node, int cluster);
int ESoutputQXclusters(int e, int node);
int ESoutputQXend(int e);
int ESoutputQXFlush(int e);

/* ---- run-time actions ------------------------------------------------------ */

int ESaction_histogram_1d_simple(ActionRecord *action, ClusterOutput *cx);
int ESaction_histogram_1d_indexed(ActionRecord *action, ClusterOutput *cx);
int ESaction_histogram_2d(ActionRecord *action, ClusterOutput *cx, ClusterOutput *cy);
int ESaction_histogram_2d_simple(ActionRecord *action, ClusterOutput *cx, ClusterOutput *cy);
int ESaction_histogram_2d_indexedX(ActionRecord *action, ClusterOutput *cx, ClusterOutput *cy);
int ESaction_histogram_2d_indexedY(ActionRecord *action, ClusterOutput *cx, ClusterOutput *cy);
int ESaction_histogram_2d_indexedXY(ActionRecord *action, ClusterOutput *cx, ClusterOutput *cy);
int ESaction_tac_simple(ActionRecord *action, ClusterOutput *cx, ClusterOutput *cy);
int ESaction_tac_indexedX(ActionRecord *action, ClusterOutput *cx, ClusterOutput *cy);
int ESaction_tac_indexedY(ActionRecord *action, ClusterOutput *cx, ClusterOutput *cy);
int ESaction_tac_indexedXY(ActionRecord *action, ClusterOutput *cx, ClusterOutput *cy);
int ESaction_gate2d_simple(ActionRecord *action, ClusterOutput *cx, ClusterOutput *cy);
int ESaction_null(ActionRecord *action, ClusterOutput *cx);
int ESaction_fold(ClusterOutput *record, int fold);

/* Position actions of the detector families, by the cluster type name. */
#define ES_POSITION_FAMILY(F)                                                      \
  int ESaction_##F##_XYinit(ActionRecord *action);                                 \
  int ESaction_##F##_XYset(ActionRecord *action, ClusterOutput *record);           \
  int ESaction_##F##_XYmatch(ActionRecord *action, ClusterOutput *x, ClusterOutput *y); \
  int ESaction_##F##_XYtidy(ActionRecord *action);
ES_POSITION_FAMILY(mwpc)
ES_POSITION_FAMILY(sistrip)
ES_POSITION_FAMILY(sipin)
ES_POSITION_FAMILY(planar)
ES_POSITION_FAMILY(segclover)
ES_POSITION_FAMILY(phase1)
ES_POSITION_FAMILY(sacred)
ES_POSITION_FAMILY(quad)
ES_POSITION_FAMILY(afrodite)
ES_POSITION_FAMILY(solarcells)
#undef ES_POSITION_FAMILY

/* Readers of the position-map files of the position families. */
int actionsetup_xyinitmap_open(const char *name, int mode);
int actionsetup_xyinitmap_parameters(float *buffer, int n, char axis);
int actionsetup_xyinitmap_group(int *table, int size, char axis);
int actionsetup_xyinitmap_close(void);

#ifdef __cplusplus
}
#endif

#endif /* ESACTIONS_H */
