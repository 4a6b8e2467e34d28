// klvundef: undefines a register of a KLV register server, or every register
// that a pattern matches.
#include "klv_tools.h"

int main(int argc, char** argv) {
  return klvUndefineProgram(argc, argv, "[ -f file ] [ -c capability ] [ register [ host ] [ port ] ]");
}
