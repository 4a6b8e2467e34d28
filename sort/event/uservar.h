// User commands 1 and 2 of the event process: read and write a variable of
// the user's localdata segment, named in the command message.
#pragma once

#include <stddef.h>

namespace zqevent {

// `message` (`message_size` bytes) holds "name type offset" and, to write,
// the value, words separated by blanks (the name at most 34 characters).
// Types: 1 the 16-bit integer in the second half of the 32-bit word at the
// byte offset, 2 the 32-bit integer, 3 the 32-bit float there.  A read
// replaces the message with the value ("%d", "%f").  The variable must lie
// inside `segment` (`length` bytes; null: none).  1, or -1 refused; `tell`
// prints each access.
int user_variable(char* message, size_t message_size, bool write, void* segment, size_t length, bool tell);

}  // namespace zqevent
