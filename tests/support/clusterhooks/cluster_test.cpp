// A hook library of the cluster type "test", loaded by VKNcluster as
// <libdir>/cluster_test.so; an example of what such a library looks like
// and a fixture of the stage's tests.  It is linked without the stage and
// binds to the stage's exported functions and globals when loaded.
//
// The hooks count their calls in the control block's spare statistics
// words, where a test can read them:
//   test[0] initialise, test[1] accept, test[2] store, test[3] viable,
//   test[4] the generic action "x", test[5] the generic action "reject".
#include "clusterhost.h"

namespace {
void counted(int k) { stats->test[k] += 1; }
}  // namespace

extern "C" {

// The stage's own judgement.
int test_viable_default(ActionRecord* a, int cl, ClusterData* r) { return default_clusterviable(a, cl, r); }

// The same, counted.
int test_viable_count(ActionRecord* a, int cl, ClusterData* r) {
  counted(3);
  return default_clusterviable(a, cl, r);
}

// Every record that holds a parameter is worth writing.
int test_viable_always(ActionRecord*, int, ClusterData* r) { return r->nparams > 0 ? 1 : 0; }

int test_initialise_count(void) {
  counted(0);
  return 1;
}

int test_accept_count(int, uint64_t*) {
  counted(1);
  return 1;
}

int test_store_count(int) {
  counted(2);
  return 1;
}

// Generic actions: "x" lets every record pass, "reject" none; both count
// the records they see.
int test_action_x(ActionRecord*, int, ClusterData*) {
  counted(4);
  return 1;
}

int test_action_reject(ActionRecord*, int, ClusterData*) {
  counted(5);
  return 0;
}

}  // extern "C"
