// The older input plug-in contract, of the input host's earlier generation,
// which ZQsortInput serves beside the current one (a plug-in without
// translator entries follows it).  Such a plug-in has the seven medium
// entries and no translator entries: the host hands it its four input
// buffers through input_buffer_address, the plug-in's initialisation stamps
// each with the 24-byte event-block header ("QXEVENTD", 1 and 1 at offsets
// 12 and 14), and each read fills one buffer behind that header with
// Tarquen events.  The names and the other entries are those of
// sort_input_plugin.h; only the read differs.  Usable from C and C++.
#ifndef PLOSK_SORT_INPUT_OLDER_PLUGIN_H
#define PLOSK_SORT_INPUT_OLDER_PLUGIN_H

#include "sort_input_plugin.h"

#define OLDER_INPUT_BUFFERS 4
// Bytes of the header a read leaves in front of the data.
#define OLDER_BLOCK_HEADER_BYTES 24

#ifdef __cplusplus
extern "C" {
#endif

// input_handler_read of the older contract: fills `buffer` (one of the
// host's input buffers) behind its header; the header and data bytes (data
// length + 24), 0 at the end of the data or when nothing came, below 0 on
// a read error.
typedef int (*older_input_handler_read_fn)(int stream, void* buffer);
// The plug-in's own read, in a plug-in built with PLOSK_OLDER_INPUT_CONTRACT
// (for the whole plug-in, so that no header declares the current read).
#ifdef PLOSK_OLDER_INPUT_CONTRACT
int input_handler_read(int stream, void* buffer);
#endif

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLOSK_SORT_INPUT_OLDER_PLUGIN_H
