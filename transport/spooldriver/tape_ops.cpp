// The operations of the tape drive classes.  The drive itself (positioning,
// ANSI labels, the SCSI commands) is not driven in this build: those
// operations report that and answer " Ill Error", so that the dispatcher
// gives the master the failure state of each request.  Closing the device
// needs no drive and is carried out.
#include "driver.h"
#include "tape.h"
#include "taskfw.h"

namespace plosk::spool {

namespace fw = plosk::taskfw;

namespace {

condition unavailable(const char* operation) {
  fw::report(fw::kWarning, "tape:: %s: tape drives are not driven in this build", operation);
  return kUnsupported;
}

}  // namespace

condition tape::qeb_load() { return unavailable("qeb_load"); }
condition tape::qeb_allocate() { return unavailable("qeb_allocate"); }
condition tape::qeb_deallocate() { return sc_close(); }
condition tape::qeb_mount(const char*) { return unavailable("qeb_mount"); }
condition tape::qeb_identify() { return unavailable("qeb_identify"); }
condition tape::qeb_unload() { return unavailable("qeb_unload"); }
condition tape::qeb_write(char*, int) { return unavailable("qeb_write"); }
condition tape::qeb_read(char*, int) { return unavailable("qeb_read"); }
condition tape::qeb_rewind() { return unavailable("qeb_rewind"); }
condition tape::qeb_openfile(short, short, int, int, const char*) { return unavailable("qeb_openfile"); }
condition tape::qeb_closefile() { return unavailable("qeb_closefile"); }
condition tape::qeb_close() { return sc_close(); }
condition tape::qeb_init(const char*, short, short, const char*) { return unavailable("qeb_init"); }
condition tape::qeb_skipfile(short, short) { return unavailable("qeb_skipfile"); }
condition tape::qeb_writeFM(int) { return unavailable("qeb_writeFM"); }
condition tape::qeb_skipblock(short, short) { return unavailable("qeb_skipblock"); }
condition tape::obtain_tape_info() { return unavailable("obtain_tape_info"); }

}  // namespace plosk::spool
