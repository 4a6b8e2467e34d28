// Selects the earlier dts-unlabelled build of the tape library
// (dts_variant.cpp), which belongs to the older plug-in interface: no
// bail-out routine, and the name a wildcard open finds goes into the run
// record's actual_file_name.
#pragma once
#define DTS_BUILD_UNLABELLED 1
#define DTS_EARLIER_BUILD 1
