// ZQspeccopy [options] <specinfo
#include "speccopy.h"

int main(int argc, char** argv) { return speccopy::speccopy_main(argc, argv); }
