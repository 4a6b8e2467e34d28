/* The threaded transfer client ("TCP transfer library" 4.0T): the sending
 * side of the data link as vhsdaq uses it.  Up to nine independent
 * connections, named by an index 0-8 (vhsdaq uses its board numbers 1-8),
 * each with a detached sender thread, so that a board's acquisition thread
 * fills its next buffer while the previous one is on the wire.
 *
 * Each connection has one producer thread (the only one that calls the
 * operations for it) and its sender thread; at most one block per
 * connection is in flight.  A block handed to the sender must stay
 * untouched until TransferTxWait says the sender is idle again.
 *
 * transferMultiTxData writes the 32-byte block header into the 32 bytes in
 * front of `data` (not in modes 2 and 4) and always sends the block size
 * from there, so the caller's buffer must span the whole block.
 *
 * A connection that makes no progress for 10 seconds (a receiver that
 * stops reading, or never answers an acknowledgement) counts as failed and
 * is closed; VHSDAQ_WAIT_DIVISOR divides the time (tests). */
#ifndef PLOSK_TRANSFER_MULTI_H
#define PLOSK_TRANSFER_MULTI_H

#ifdef __cplusplus
extern "C" {
#endif

#define TRANSFER_MULTI_CONNECTIONS 9

int transferMultiBlockSize(int conn, int size);
int transferMultiMode(int conn, int mode);
int transferMultiUseOverlap(int conn, int flag);
int transferMultiNice(int value);
int transferMultiPort(int conn, int port);
int transferMultiSetVerbose(int flag);
/* Closes the connection (after its sender finished); it reads 0 after. */
void transferMultiClose(int conn);
/* The connection's socket, 0 when not connected. */
int transferMultiStatus(int conn);
/* 1 while a block is with the sender thread. */
int transferMultiBusy(int conn);
/* Blocks until the sender thread is idle: 1 when it had to wait. */
int TransferTxWait(int conn);
/* Connects to `host` and sends the Restart: the Restart's result (the
 * acknowledgement code in mode 1), 0 when no connection was made. */
int transferMultiInit(int conn, const char* host);
/* Closes any connection and opens a new one to `host` (sequence from 0,
 * from 1 in mode 6). */
int clientMultiInit(int conn, const char* host);
int tsMultiOpenClient(int conn, const char* host);
/* length < 0: the Restart.  Otherwise one block of `length` data bytes at
 * `data` on data-link stream `stream`.  The acknowledgement code in mode 1;
 * 0 otherwise, also when the send failed (transferMultiStatus then reads
 * 0); -1 for data that do not fit the block size (nothing is sent). */
int transferMultiTxData(int conn, void* data, int stream, int length);

#ifdef __cplusplus
}
#endif

#endif
