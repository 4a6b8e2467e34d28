// The spectrum store of the event builder's master over libqx: the
// experiment connection, the creation of the table's spectra on the
// shared-memory server and the lookup of their areas in the server's store.
#pragma once

#include "ebcommon.h"

namespace eb {

// The store client of this build (one per process).
SpectrumStore* qx_spectrum_store();

// The steps of the master's set-up, each 0 or -1 after printing the reason.
int shmhist_connect_experiment();
int shmhist_delete_all();
int shmhist_delete_spectra(int shm_based);
int shmhist_create_spectra(int shm_based);
int shmhist_create_all();
int shmhist_connect_main();

// Writes ">>>text (code)\n" of the library's present status into `buffer`
// (at least 300 bytes) and prints that the set-up stops.
void QXinquireError(char* buffer);

}  // namespace eb
