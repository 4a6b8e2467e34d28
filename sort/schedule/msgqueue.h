// The System V message-queue command channel of the sort (the records of
// sort_msgcomms.h): a reader thread takes each type-1 command from the
// queue and hands it to the command thread, which runs it through the same
// command analysis as SOAP and answers with a type-2 text.
#pragma once

namespace zqsched {

// Creates the queue of `key` (mode 0600, exclusively: a queue left by a
// finished sort is removed first); false after printing the reason.
bool queue_open(int key);
// Starts the reader thread.
bool queue_start_reader();
// Readable when commands wait for the command thread; -1 without a queue.
int queue_wake_fd();
// The command thread: runs every waiting command and sends its reply.
void queue_serve_pending();
// Removes the queue (ending the reader) and waits for the reader.
void queue_close();
// Removes the queue of `key` if one exists (a finished sort's).
void queue_remove_stale(int key);

}  // namespace zqsched
