// The on-line transport every on-line input plug-in reads through: one of
// the stream-file reader (libglint), the data-link listener or the TSspy
// ring reader is linked into each plug-in, behind the same three calls.
//
//   glintOpen(stream)                 attach: 0, or -1 (the cause printed)
//   glintRead(stream, buffer, max)    one complete block, cut to `max`
//                                     bytes: the bytes placed (> 0); 0 when
//                                     no block is there now; -1 on an error.
//                                     Never waits long (the listener at most
//                                     about half a second, the others not).
//   glintClose(stream)                detach: 0, or -1
//
// The port file ".port.cf" of the sort directory names the data link's TCP
// port; port_file_read is linked into every plug-in whose handler reads it.
#pragma once

extern "C" {

int glintOpen(int stream);
int glintRead(int stream, void* buffer, int maxsize);
int glintClose(int stream);

// The first decimal number of the file's first line; 10305 when the path
// is empty, the file cannot be read or its first line holds no number.
int port_file_read(const char* path);

// The data link's port, set by the handler's initialisation from the port
// file; the listener listens on it.
extern int Tcp_Port;

}  // extern "C"
