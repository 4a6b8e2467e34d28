// VKNprefilter: the prefilter stage of the event builder.  VKNmain starts it
// from its bin directory; it takes no arguments.
#include "worker.h"

int main() { return prefilterstage::prefilter_main(); }
