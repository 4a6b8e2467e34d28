/* libbraskel: maps the counts of a spectrum of the memory spectrum store
 * into this process by the spectrum's name.
 *
 * The spectrum is looked up in the store's directory of network variables
 * ("VastrelBlock.<port>", "VastrelLengths<b>.<port>") and its count object
 * mapped shared and writable, so that the counts written here are the
 * owner's counts.  Nothing of the store is created or changed by a reader.
 *
 * The port of the store is the one set with sasBraskelPort, else the value
 * of the environment variable BRASKEL_PORT, else 10230 (the default port of
 * the Vastrel server); the Tcl package's store is port 0. */
#ifndef PLOSK_BRASKEL_H
#define PLOSK_BRASKEL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Address of the spectrum's counts mapped into this process, or null when
 * the store lists no such spectrum or its object cannot be mapped.  Each
 * call maps the counts anew. */
void* sasBraskel(const char* name);

/* Size of the spectrum's counts in bytes: of the latest mapping of the name
 * made here when the name is mapped, else as the store lists it; 0 when
 * there is no such spectrum. */
int sasGetSpecLen(const char* name);

/* Gives back a mapping made by sasBraskel: 0, or -1 when `address` is not a
 * mapping of that name made here. */
int sasReleaseSpecMem(const char* name, void* address);

/* Chooses the port of the store to read (a negative value: back to
 * BRASKEL_PORT or the default). */
void sasBraskelPort(int port);

#ifdef __cplusplus
}
#endif

#endif
