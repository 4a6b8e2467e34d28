/* The transfer library: the sending side of the data link.  Sends
 * fixed-length blocks over TCP to a block server, on up to 8 connection
 * slots (4 in the reduced release built for VKNFilter, which defines
 * TRANSFER_RELEASE_35).  One process-wide state, no locking: one thread at a
 * time may call it.
 *
 * transferTxData writes a 32-byte header into the 32 bytes in front of
 * `data` (in every mode but 2 and 4), so the caller must leave them
 * writable; every transfer is BlockSize bytes, so the caller's buffer must
 * span BlockSize - 32 bytes from `data` (BlockSize from `data` in modes 2
 * and 4) whatever `length` says. */
#ifndef PLOSK_TRANSFER_H
#define PLOSK_TRANSFER_H

#ifdef __cplusplus
extern "C" {
#endif

int transferSetUser(int slot);
int transferPort(int port);
int transferBlockSize(int bytes);
int transferMode(int mode);
int transferSetVerbose(int flag);
int transferInit(const char* host);
int transferTxRestart(void);
int transferTxData(void* data, int stream, int length);
int transferTxReset(void);
void transferClose(void);
int transferTxWait(void);
void transferReportError(void);

#ifndef TRANSFER_RELEASE_35
int transferEndian(int value);
int transferRcvBufSize(int kib);
int transferSndBufSize(int kib);
int transferBlockMode(int flag);
int transferNice(int value);
int transferUseOverlap(int mode);
int transferStatus(void);
int transferState(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
