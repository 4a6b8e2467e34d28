// A later program of an experiment: connects the experiment named by
// EXPERIMENTDIR (capability file "capabilities") and inquires a spectrum,
// using the claims an earlier program recorded.  Prints the dimension, the
// first range and the address word, or the status word and its text.
#include <cstdio>
#include <cstdlib>

#include "qx.h"

int main(int argc, char** argv) {
  const char* dir = getenv("EXPERIMENTDIR");
  if (argc != 2 || !dir) return 2;
  int dim = 0, bases[3] = {}, ranges[3] = {}, layout = 0, type = 0, word = 0;
  if (QXsetExperimentPath(dir) != 0 || QXconnectExperiment("capabilities") != 0 ||
      QXinquireSpectrum(argv[1], &dim, bases, ranges, &layout, &type) != 0 || QXinquireAddress(argv[1], &word) != 0) {
    printf("error %X %s\n", QXerrno, QXerrorMessage(QXerrno));
    return 1;
  }
  printf("dim %d range %d word %X\n", dim, ranges[0], static_cast<unsigned>(word));
  return 0;
}
