// klvread: reads a register of a KLV register server, or every register
// that a pattern matches.
#include "klv_tools.h"

int main(int argc, char** argv) {
  return klvReadProgram(argc, argv,
                        "[ -f file ] [ -c capability ] [ -k cookie ] [ -n count ] "
                        "[ register [ host ] [ port ] ] [ -a | -b ]",
                        klvReadRegister, klvReadRegisters);
}
