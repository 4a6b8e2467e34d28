// VKNcluster: the cluster stage of the event builder.
//   VKNcluster [-d<n>] [-l]
#include "clusterhost.h"
#include "ebexports.h"

int main(int argc, char** argv) { return cluster_main(argc, argv); }
