// Calls that only some builds of the unlabelled-tape dts library have
// (dts_variant.cpp); the rest of the interface is dts.h.  Usable from C.
#ifndef PLOSK_DTS_VARIANT_H
#define PLOSK_DTS_VARIANT_H

#ifdef __cplusplus
extern "C" {
#endif

// dts-gasp: 1 when the last GASP file header read needed its bytes swapped.
int dtsgetendian(int stream);
// dts-oakridge, dts-garel: back over one tape mark; 0, -71, -73.
int dtsbsf(int stream);
// dts-in2p3, dts-garel: swaps each of `count` items of `size` 2 or 4 bytes.
void byte_swap(void* data, int count, int size);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLOSK_DTS_VARIANT_H
