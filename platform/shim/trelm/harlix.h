/* libHarlix: the network-variable calls of the Windows programs.  They are
 * the same calls, with the same names and arguments, as libtrelm's; on this
 * platform both are one library. */
#ifndef PLOSK_HARLIX_H
#define PLOSK_HARLIX_H

#include "trelm.h"

#endif
