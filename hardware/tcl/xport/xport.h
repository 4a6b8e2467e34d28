// The Xport link library: the client side of a TCP request and reply link
// to front-end modules behind a network-serial module.  The caller hands it
// a frame; it sends the frame, waits for the module's answer and returns it
// in the same buffer.
//
// One source, two builds (version "0.3"):
//  - the slot build (XPORT_FIXED_REPLY 0): 32 saved connections ("slots"),
//    settable send and receive time-outs, TCP buffers grown at connect time,
//    replies that announce their payload length in a 4-byte header;
//  - the fixed-reply build (XPORT_FIXED_REPLY 1): one connection, fixed
//    10-second time-outs, replies whose length the caller states.
//
// All state is process-wide and unlocked: one thread uses the library.
// Functions return 0 for success and 1 for failure unless stated.  Every
// failed transaction closes the connection; the next one reconnects.
#pragma once

#include <cstdint>
#include <span>

#ifndef XPORT_FIXED_REPLY
#define XPORT_FIXED_REPLY 0
#endif

// Copies the host text and connects to it (clientInit).
int XportInit(const char* host);
// Closes any connection, copies the host text and opens a new one.
int clientInit(const char* host);
// Opens the connection to `host` (a name when it starts with a letter, else
// a dotted IPv4 address) on the current port, within the send time-out.
int XportOpenClient(const char* host);
// Closes the open connection, if any.
void XportClose();
// 0 means 10001.
int XportPort(int port);
// The low 16 bits turn on progress lines.
int XportSetVerbose(int flag);

// Timed transfers on a non-blocking socket.  do_send: 0, -1 (error) or -2
// (time-out).  do_recv receives *count bytes, sets *count to the bytes
// received and returns 0, -1 (error), -2 (time-out) or -3 (peer closed).
int do_send(int socket, const uint8_t* data, int size);
int do_recv(int socket, uint8_t* buffer, int* count, int flags);
// "Transfer Error %d - %s" for the last socket error, on standard error.
void ReportError();

#if XPORT_FIXED_REPLY

// Sends *length bytes of `buffer`; a reply length below 1 ends with *length
// 0 at once, otherwise exactly `reply_length` bytes are received into the
// start of `buffer` (a reply that does not fit the buffer is refused
// unread) and *length is set to the count.
int XportTxData(std::span<uint8_t> buffer, int* length, int reply_length);

// The fixed time-out of both directions, milliseconds: 10000, divided by
// the environment variable XPORT_WAIT_DIVISOR (read once) so that tests can
// shorten it.
int XportFixedTimeout();

#else

constexpr int kXportSlots = 32;

// Sends *length bytes of `buffer` and reads the reply (header and payload)
// into it; *length becomes the reply's length, header included.  A payload
// longer than the block size, or than the buffer holds after the header, is
// refused before it is read.
int XportTxData(std::span<uint8_t> buffer, int* length);
// Makes slot 0..31 current, keeping the old slot's connection open in its
// record; 1 for a slot outside the table (the current one stays).
int XportSetUser(int slot);
int XportBlockSize(int bytes);
int XportSndBufSize(int kib);
int XportSndTimeout(int ms);
int XportRcvTimeout(int ms);
// Port 10001, block size 1024, no socket (an open one is not closed: close
// it first), both time-outs 5000 ms.
void XportDefaults();
// The load-time state: the current connection and all 32 slots at their
// defaults.
void XportInitUsers();

#endif
