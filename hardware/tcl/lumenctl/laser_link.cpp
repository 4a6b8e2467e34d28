/*
 * Attaches a Link to the shared control block and queue, then to the events and semaphores, and
 * releases them again. The control block is mapped first because its sync_ready word decides
 * whether the synchronisation objects are opened or created. A failing step returns at once and
 * leaves the earlier handles in the Link, so detach also cleans up after a partial attach.
 */
#include "laser_link.h"

#include <string>

namespace plosk::laser {

namespace {

// Maps "SHM_" + name of `size` bytes.
AttachStep map(const char* name, size_t size, win::HANDLE& handle, void*& view) {
  const std::string full = std::string("SHM_") + name;
  // `handle` is the Link's own field, so detach can still close the mapping when the view fails.
  handle = win::CreateFileMapping(full.c_str(), size);
  if (!handle) return AttachStep::create_mapping;
  view = win::MapViewOfFile(handle);
  if (!view) return AttachStep::map_view;
  return AttachStep::done;
}

// Both stop at the first failure, so that its error is the last one.
bool open_sync(Link& l) {
  return (l.run_event = win::OpenEvent(kRunSem)) && (l.data_event = win::OpenEvent(kDataSem)) &&
         (l.command = win::OpenSemaphore(kCmndSem)) && (l.control = win::OpenSemaphore(kCtrlSem)) &&
         (l.state = win::OpenSemaphore(kStateSem));
}

bool create_sync(Link& l) {
  // The command semaphore starts at 0, so a wait on it blocks until a code is posted; the control
  // and state semaphores start at 1, free for the first taker.
  return (l.run_event = win::CreateEvent(false, false, kRunSem)) &&
         (l.data_event = win::CreateEvent(false, false, kDataSem)) &&
         (l.command = win::CreateSemaphore(0, 1, kCmndSem)) &&
         (l.control = win::CreateSemaphore(1, 1, kCtrlSem)) &&
         (l.state = win::CreateSemaphore(1, 1, kStateSem));
}

void close(win::HANDLE& h) {
  if (h) win::CloseHandle(h);
  // Nulling the handle lets detach run twice without closing anything again.
  h = nullptr;
}

}  // namespace

AttachStep attach(Link& link) {
  void* view = nullptr;
  if (AttachStep s = map(kStaticsName, kStaticsSize, link.statics_map, view); s != AttachStep::done) return s;
  link.statics = static_cast<LaserStatics*>(view);
  if (AttachStep s = map(kQueueName, kQueueSize, link.queue_map, view); s != AttachStep::done) return s;
  link.queue = static_cast<unsigned char*>(view);
  if (link.statics->sync_ready) {
    if (!open_sync(link)) return AttachStep::sync_objects;
  } else {
    const bool ok = create_sync(link);
    link.statics->sync_ready = ok ? 1 : 0;
    if (!ok) return AttachStep::sync_objects;
  }
  return AttachStep::done;
}

void detach(Link& link) {
  close(link.run_event);
  close(link.data_event);
  close(link.command);
  close(link.control);
  close(link.state);
  close(link.queue_map);  // closing a mapping ends its views
  close(link.statics_map);
  link.statics = nullptr;
  link.queue = nullptr;
}

}  // namespace plosk::laser
