// The operations of the tape drive classes: loading, labelling, mounting
// and identifying volumes, positioning and opening files between their
// ANSI labels, writing and reading blocks, through the SCSI command layer.
// Every operation traces its entry and its end (with the failing stage or
// step) at severity 0.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver.h"
#include "tape.h"
#include "taskfw.h"

namespace plosk::spool {

namespace fw = plosk::taskfw;

namespace {

constexpr int kSenseSize = 29, kModeSenseSize = 12, kInquirySize = 56;

// The trace lines of one operation.
struct op_trace {
  const char* cls;
  const char* op;
  void enter() const { fw::report(fw::kTrace, "Entering %s:: %s", cls, op); }
  void enter(const char* arg) const { fw::report(fw::kTrace, "Entered %s:: %s with arg %s.", cls, op, arg); }
  condition done(condition c) const {
    fw::report(fw::kTrace, "Exiting %s:: %s with return code = %x", cls, op, c);
    return c;
  }
  condition abort(int stage, condition c) const {
    fw::report(fw::kTrace, "Aborting %s:: %s at stage %d with return code = %x", cls, op, stage, c);
    return c;
  }
  condition step(const char* s, condition c) const {
    fw::report(fw::kTrace, "Exiting %s:: %s at step %s", cls, op, s);
    return c;
  }
};

bool empty_name(const char* s) { return s[0] == '\0'; }

// The file identifier a label can hold for a name (at most 17 characters,
// up to a blank): what a search for that name must compare with.
void label_form(char* out, const char* name) {
  // out needs 18 bytes, for 17 characters and the terminator. The name "RUN7 raw" gives "RUN7",
  // and a name of 20 characters keeps its first 17.
  int n = 0;
  while (n < 17 && name[n] != '\0' && name[n] != ' ') {
    out[n] = name[n];
    ++n;
  }
  out[n] = '\0';
}

}  // namespace

condition tape::read_label(char* block) {
  std::memset(block, 0, kLabelSize);
  return sc_Read(block, kLabelSize);
}

condition tape::write_label(char* label) {
  // The label must come from new[]. It is freed whether the write succeeds or not, so the caller
  // must not use it afterwards.
  condition c = sc_Write(label, kLabelSize);
  delete[] label;
  return c;
}

// Missing or short mode-sense data give false, so a cartridge nothing is known about counts as not
// protected.
bool tape::write_protected() const { return mode_sense_ && mode_sense_length_ >= 3 && (mode_sense_[2] & 0x80); }

int tape::remaining_from_sense(const unsigned char* s) const { return (s[23] << 16) | (s[24] << 8) | s[25]; }

int DLT_c::remaining_from_sense(const unsigned char* s) const {
  // Here the count has four bytes, 25 to 28, highest first, and is scaled by 4: 0, 0, 1, 0 give
  // 256 * 4 = 1024. The product is formed unsigned, so a large count wraps modulo 2^32 instead of
  // overflowing an int.
  const uint32_t v = (uint32_t(s[25]) << 24) | (uint32_t(s[26]) << 16) | (uint32_t(s[27]) << 8) | s[28];
  return static_cast<int>(v * 4u);
}

condition tape::qeb_allocate() {
  op_trace t{"tape", "qeb_allocate"};
  t.enter();
  return t.done(sc_open(device_path_.c_str()));
}

condition tape::qeb_deallocate() { return sc_close(); }
condition tape::qeb_close() { return sc_close(); }
condition tape::qeb_read(char* buffer, int length) { return sc_Read(buffer, length); }
condition tape::qeb_writeFM(int count) { return sc_command(kWriteMarks, count); }

condition tape::qeb_load() {
  op_trace t{"tape", "qeb_load"};
  t.enter();
  condition c = sc_open(device_path_.c_str());
  if (!succeeded(c)) return t.abort(1, c);
  c = sc_TestUnitReady();
  if (!succeeded(c)) {
    fw::trace("Tape not ready");
    return t.abort(2, c);
  }
  qeb_rewind();
  c = obtain_tape_info();
  if (!succeeded(c)) return t.abort(4, c);
  file_count = 1;
  return t.done(c);
}

condition tape::qeb_identify() {
  op_trace t{"tape", "qeb_identify"};
  t.enter();
  // Cleared before a step can fail: init_as and drive_init go on after a failed identify and take
  // an empty name to mean a volume without a label.
  clear_tape_name();
  condition c = sc_open(device_path_.c_str());
  if (!succeeded(c)) return t.abort(1, c);
  c = qeb_rewind();
  if (!succeeded(c)) return t.abort(2, c);
  char block[kLabelSize];
  c = read_label(block);
  if (!succeeded(c)) return t.abort(3, c);
  char name[8];
  if (!al_is_VOL1(block, name)) {
    qeb_rewind();
    return t.abort(4, kNotLabelled);
  }
  c = qeb_rewind();
  if (!succeeded(c)) return t.abort(5, c);
  c = obtain_tape_info();
  if (!succeeded(c)) return t.abort(6, c);
  // The tape stands at its start, so the next file is number 1. A count other than 0 also lets
  // openfile_as take the short way to the end of the data.
  file_count = 1;
  set_tape_name(name);
  return t.done(c);
}

condition tape::qeb_mount(const char* volume) {
  op_trace t{"tape", "qeb_mount"};
  t.enter(volume);
  char found[8] = "";
  condition c = sc_open(device_path_.c_str());
  if (!succeeded(c)) return t.abort(1, c);
  c = qeb_rewind();
  if (!succeeded(c)) return t.abort(2, c);
  char block[kLabelSize];
  // A label that cannot be read is no failure here; found then stays empty, as for a first block
  // that is not VOL1. An empty name matches an empty volume argument alone, so an unlabelled tape
  // can be mounted by asking for "".
  if (succeeded(read_label(block)) && !al_is_VOL1(block, found)) found[0] = '\0';
  c = qeb_rewind();
  if (!succeeded(c)) return t.abort(5, c);
  c = obtain_tape_info();
  if (!succeeded(c)) return t.abort(6, c);
  condition result = kWrongVolume;
  if (std::strcmp(found, volume) == 0) {
    file_count = 1;
    result = kOperationSuccess;
  }
  set_tape_name(found);
  return t.done(result);
}

condition tape::qeb_init(const char* volume, short label_type, short density, const char* expected) {
  return init_as("tape", volume, label_type, density, expected);
}

condition tape::init_as(const char* cls, const char* volume, short label_type, short, const char* expected) {
  op_trace t{cls, "qeb_init"};
  t.enter(volume);
  condition c = qeb_identify();
  if (!succeeded(c)) {
    // A blank tape fails qeb_identify and must still be labelled, so that failure counts only if
    // the device cannot be opened either.
    c = sc_open(device_path_.c_str());
    if (!succeeded(c)) return t.step("1", c);
  }
  char name[tapeseg::kVolumeName];
  get_tape_name(name);
  // A volume that has a name may be relabelled only by a caller who gives that name: found
  // "A00001" with expected "A00002" is refused, while an unnamed volume passes whatever is
  // expected.
  if (!empty_name(name) && std::strcmp(name, expected) != 0) return t.step("2", kWrongVolume);
  c = qeb_rewind();
  if (!succeeded(c)) return t.step("3", c);
  if (label_type == kAnsiLabels) {
    c = write_label(al_VOL1(volume));
    if (!succeeded(c)) return t.step("6", c);
    // The HDR1 with an empty file name is a placeholder: openfile_as recognises a volume without
    // files by it and writes the first real header over it.
    c = write_label(al_HDR1("", volume));
    if (!succeeded(c)) return t.step("7", c);
    c = qeb_writeFM(2);
    if (!succeeded(c)) return t.step("8", c);
  }
  c = qeb_rewind();
  if (!succeeded(c)) return t.step("9", c);
  return t.done(c);
}

condition DLT_c::qeb_init(const char* volume, short label_type, short density, const char* expected) {
  return drive_init("DLT_c", volume, label_type, density, expected);
}

condition EXABYTE_c::qeb_init(const char* volume, short label_type, short density, const char* expected) {
  return drive_init("EXABYTE_c", volume, label_type, density, expected);
}

// Differs from init_as in that it sets the density, checks write protection and closes the device
// on failure. The class name steers the work as well as the traces: only "DLT_c" can force a
// relabelling and gets the empty HDR1.
condition tape::drive_init(const char* cls, const char* volume, short label_type, short density,
                           const char* expected) {
  op_trace t{cls, "qeb_init"};
  t.enter(volume);
  const bool dlt = std::strcmp(cls, "DLT_c") == 0;
  // Every failing step closes the device.
  auto fail = [&](const char* step, condition c) {
    sc_close();
    return t.step(step, c);
  };
  condition c = qeb_identify();
  if (!succeeded(c)) {
    c = sc_open(device_path_.c_str());
    if (!succeeded(c)) return fail("1", c);
  }
  char name[tapeseg::kVolumeName];
  get_tape_name(name);
  if (!empty_name(name) && std::strcmp(name, expected) != 0) {
    if (!dlt) return fail("2", kWrongVolume);
    if (std::strcmp(expected, kForcedRelabel) != 0) {
      sc_close();
      fw::report(fw::kInformation, "DLT_c:: qeb_init  Expected %s but found '%s'", expected, name);
      return t.step("2", kWrongVolume);
    }
    // Relabelling destroys what the volume holds: an operator must see it.
    fw::report(fw::kWarning, "relabelling volume '%s' (forced)", name);
  }
  c = qeb_rewind();
  if (!succeeded(c)) return fail("3", c);
  c = sc_ModeSelect(density);
  if (!succeeded(c)) return fail("4", c);
  // Mode-sense data are fetched once and kept until qeb_unload drops them. A failed call sets the
  // length to 0, on which write_protected answers false.
  if (!mode_sense_) mode_sense_length_ = succeeded(sc_ModeSense(mode_sense_, kModeSenseSize)) ? kModeSenseSize : 0;
  // Nothing can be labelled on a protected cartridge: a failure, never a
  // success.
  if (write_protected()) return fail("5", kWriteProtected);
  if (label_type == kAnsiLabels) {
    c = write_label(al_VOL1(volume));
    if (!succeeded(c)) return fail("6", c);
    if (dlt) {
      c = write_label(al_HDR1("", volume));
      if (!succeeded(c)) return fail("7", c);
    }
    // EXABYTE_c leaves VOL1 and two marks, DLT_c leaves VOL1, the empty HDR1 and two marks.
    // openfile_as tells a fresh volume by these layouts, so both places must change together.
    c = qeb_writeFM(2);
    if (!succeeded(c)) return fail("8", c);
  }
  c = qeb_rewind();
  if (!succeeded(c)) return fail("9", c);
  return t.done(c);
}

condition tape::test_bot(const char* cls, bool& at_bot) {
  uint32_t general = 0;
  if (!drive_status(general)) {
    const int err = errno;
    fw::report(fw::kDeviceFailure, "Unable to obtain controller status %x %x", system_error(err), err);
    return system_error(err);
  }
  at_bot = (general & kAtBOT) != 0;
  qeb_skipblock(-1, 1);
  fw::report(fw::kTrace, "%s:: qeb_openfile - tape is %s", cls, at_bot ? "at BOT" : "NOT at BOT");
  return kDeviceSuccess;
}

condition tape::qeb_openfile(short mode, short label_type, int record_length, int block_length, const char* name) {
  return openfile_as("tape", mode, label_type, record_length, block_length, name);
}

condition DLT_c::qeb_openfile(short mode, short label_type, int record_length, int block_length, const char* name) {
  return openfile_as("DLT_c", mode, label_type, record_length, block_length, name);
}

condition EXABYTE_c::qeb_openfile(short mode, short label_type, int record_length, int block_length,
                                  const char* name) {
  return openfile_as("EXABYTE_c", mode, label_type, record_length, block_length, name);
}

// Brings the tape to where the file's data begin, then enters the file in the driver table. ANSI
// append and write share one path that puts the new file behind the last one; read searches
// forward for the name. A label type and mode that match no branch move nothing and are just
// recorded.
condition tape::openfile_as(const char* cls, short mode, short label_type, int record_length, int block_length,
                            const char* name) {
  op_trace t{cls, "qeb_openfile"};
  t.enter(name);
  const bool generic = std::strcmp(cls, "tape") == 0;
  const bool exabyte = std::strcmp(cls, "EXABYTE_c") == 0;
  condition c = kStartingSuccess;
  if (generic) {
    c = sc_TestUnitReady();
    if (!succeeded(c)) {
      fw::trace("Tape not ready");
      return t.step("0", c);
    }
  }
  char block[kLabelSize];
  char volume[tapeseg::kVolumeName];
  auto last_eof1 = [&](const char* read_step, const char* kind_step) -> condition {
    // The tape must stand just before the EOF1 of the last file, which gives the next file number:
    // sequence 3 makes file_count 4. A read error, another label or a negative sequence all end as
    // kNotLabelled.
    condition r = read_label(block);
    if (!succeeded(r)) return t.step(read_step, kNotLabelled);
    const int seq = al_sequence_number(block);
    if (al_what_is(block) != kEOF1 || seq < 0) return t.step(kind_step, kNotLabelled);
    file_count = seq + 1;
    return kOperationSuccess;
  };

  if (label_type == kAnsiLabels && (mode == kModeAppend || mode == kModeWrite)) {
    if (!generic && write_protected()) return t.step("5", kWriteProtected);
    bool at_bot = false;
    c = test_bot(cls, at_bot);
    if (!succeeded(c)) return t.step("5a", c);
    if (at_bot) {
      c = read_label(block);
      if (!succeeded(c)) return t.step("13b", kNotLabelled);
      char found[8];
      if (!al_is_VOL1(block, found)) return t.step("6", kNotLabelled);
      get_tape_name(volume);
      if (std::strcmp(found, volume) != 0) return t.step("7", kWrongVolume);
      bool holds_files = true;
      c = read_label(block);
      if (exabyte) {
        if (!succeeded(c)) {
          // A volume labelled by this drive: VOL1 and two tape marks.  The
          // read passed the first mark; the headers go over it.
          holds_files = false;
          c = qeb_skipfile(-1, 1);
          if (!succeeded(c)) return t.step("8a", c);
        }
      } else {
        if (!succeeded(c)) return t.step("13a", kNotLabelled);
        char* fname = al_fname(block, nullptr);
        const bool fresh = al_what_is(block) == kHDR1 && empty_name(fname);
        delete[] fname;
        if (fresh) {
          holds_files = false;
          c = qeb_skipblock(-1, 1);
          if (!succeeded(c)) return t.step("8a", c);
          file_count = 1;
        }
      }
      if (holds_files) {
        // qeb_closefile ends a file with mark, EOF1, EOF2, mark, mark. From the end of the data,
        // three marks back is before the mark that closes the data; one forward is at EOF1. After
        // that is read, one more forward passes EOF2 and the first closing mark, so the new HDR1
        // overwrites the second.
        c = sc_command(kEndOfData, 1);
        if (!succeeded(c)) return t.step("8b", c);
        c = qeb_skipfile(-1, 3);
        if (!succeeded(c)) return t.step("9", c);
        c = qeb_skipfile(1, 1);
        if (!succeeded(c)) return t.step("10", c);
        c = last_eof1("11", "11a");
        if (!succeeded(c)) return c;
        c = qeb_skipfile(1, 1);
        if (!succeeded(c)) return t.step("12", c);
      }
    } else {
      c = sc_command(kEndOfData, 1);
      if (!succeeded(c)) return t.step("14", c);
      if (file_count != 0) {
        // With the file number known, the trailer need not be read: one mark back from the end
        // lands between the two closing marks, the place the longer walk below reaches too.
        c = qeb_skipfile(-1, 1);
        if (!succeeded(c)) return t.step("19", c);
      } else {
        c = qeb_skipfile(-1, 3);
        if (!succeeded(c)) return t.step("15", c);
        c = qeb_skipfile(1, 1);
        if (!succeeded(c)) return t.step("16", c);
        c = last_eof1("17", "17a");
        if (!succeeded(c)) return c;
        c = qeb_skipfile(1, 1);
        if (!succeeded(c)) return t.step("16", c);
      }
    }
    get_tape_name(volume);
    c = write_label(al_HDR1(name, volume));
    if (!succeeded(c)) return t.step("20", c);
    c = write_label(al_HDR2('F', block_length, record_length));
    if (!succeeded(c)) return t.step("21", c);
    c = qeb_writeFM(1);
    if (!succeeded(c)) return t.step("22", c);
  } else if (label_type == kAnsiLabels && mode == kModeRead) {
    c = read_label(block);
    if (!succeeded(c)) {
      c = qeb_skipfile(1, 1);
      if (!succeeded(c)) return t.step("25", c);
      c = read_label(block);
      if (!succeeded(c)) {
        c = qeb_skipfile(1, 1);
        if (!succeeded(c)) return t.step("24", c);
        c = read_label(block);
        if (!succeeded(c)) return t.step("23", c);
      }
    }
    const int kind = al_what_is(block);
    if (kind != kHDR1) {
      // The kind of the label read indexes this table, so it must lie from 0 to 5, and a further
      // kind would need its own entry. The entry is the number of marks to pass before HDR1 is
      // expected: kind 2 passes 3, kind 0 none.
      static const short skips[] = {0, 0, 3, 1, 1, 2};
      const short n = skips[kind];
      if (n > 0) {
        c = qeb_skipfile(1, n);
        if (!succeeded(c)) return t.step("26", c);
      }
      c = read_label(block);
      if (!succeeded(c)) return t.step("26", c);
      if (al_what_is(block) != kHDR1) return t.step("27", kNotLabelled);
    }
    char wanted[18];
    // Labels hold the shortened form, so comparing the full name would miss a file whose name has
    // a blank or more than 17 characters.
    label_form(wanted, name);
    for (;;) {
      char* fname = al_fname(block, nullptr);
      const bool match = std::strcmp(fname, wanted) == 0;
      delete[] fname;
      if (match) break;
      // A file has three marks, behind its headers, its data and its trailer, so three skips lead
      // from one HDR1 to the next. Behind the last file the read meets the second closing mark and
      // fails, which ends the search as step 28.
      c = qeb_skipfile(1, 3);
      if (succeeded(c)) c = read_label(block);
      if (!succeeded(c)) return t.step("28", c);
    }
    c = qeb_skipfile(1, 1);
    if (!succeeded(c)) return t.step("29", c);
  } else if (label_type == kUnlabelled && mode == kModeAppend8) {
    if (!generic && write_protected()) return t.step("1", kWriteProtected);
    c = sc_command(kEndOfData, 1);
    if (!succeeded(c)) return t.step("2", c);
    c = qeb_skipfile(-1, 1);
    if (!succeeded(c)) return t.step("3", c);
  } else if (label_type == kUnlabelled && mode == kModeWrite8) {
    if (!generic && write_protected()) return t.step("4", kWriteProtected);
    // The result is dropped, so an open at the start of the tape, where there is no mark behind,
    // still goes on.
    qeb_skipfile(-1, 1);
  }

  if (generic) {
    set_file_info(name, label_type, mode, block_length, record_length);
    // The counts must start afresh with the file: qeb_write adds to them and qeb_closefile puts
    // the block count into EOF1.
    clear_data_info();
    obtain_tape_info();
    write_counter_ = 0;
    return t.done(c);
  }
  c = sc_TestUnitReady();
  if (!succeeded(c)) {
    fw::trace("Unit not ready");
    return t.step("30", c);
  }
  set_file_info(name, label_type, mode, block_length, record_length);
  clear_data_info();
  write_counter_ = 0;
  return t.done(c);
}

condition tape::qeb_closefile() {
  op_trace t{"tape", "qeb_closefile"};
  t.enter();
  condition c = kStartingSuccess;
  s_tape_info ti{};
  s_data_info di{};
  // The file's name, lengths and mode come back from the driver-table entry that openfile_as
  // filled, so clear_file_info must wait until the trailer labels are written. A step that fails
  // returns before clearing.
  get_tape_info(ti);
  get_data_info(di);
  if (ti.open_mode == kModeRead || ti.open_mode == kModeRead8) {
    clear_file_info();
  } else {
    if (ti.label_type == kAnsiLabels) {
      c = qeb_writeFM(1);
      if (!succeeded(c)) return t.step("1", c);
      c = write_label(al_EOF1(ti.file_name, ti.volume_name, di.blocks));
      if (!succeeded(c)) return t.step("2", c);
      c = write_label(al_EOF2('F', ti.block_length, ti.record_length));
      if (!succeeded(c)) return t.step("3", c);
    }
    // Two marks stand for the end of the data; a later append backs over the second. Unlabelled
    // files get these marks without a trailer.
    c = qeb_writeFM(2);
    if (!succeeded(c)) return t.step("4", c);
    clear_file_info();
  }
  obtain_tape_info();
  clear_file_info();
  clear_data_info();
  return t.done(c);
}

condition tape::qeb_write(char* data, int length) {
  condition c = sc_Write(data, length);
  if (succeeded(c)) count_block(length);
  // The tape information is refreshed on every 102nd write after an open,
  // whether the writes succeed or not.
  if (write_counter_ > 100) {
    obtain_tape_info();
    write_counter_ = 0;
  } else {
    ++write_counter_;
  }
  return c;
}

condition tape::qeb_rewind() {
  op_trace t{"tape", "qeb_rewind"};
  t.enter();
  condition c = sc_TestUnitReady();
  if (!succeeded(c)) {
    fw::trace("Tape not ready");
    return t.abort(1, c);
  }
  c = sc_command(kRewind, 1);
  obtain_tape_info();
  s_tape_status st{};
  get_tape_status(st);
  // At the start of the tape what remains is the whole tape, so the remaining count that
  // obtain_tape_info has just stored serves as the length.
  store_tape_length(st.remaining);
  std::printf("rewind: tape length set to %d\n", st.remaining);
  std::fflush(stdout);
  return t.done(c);
}

condition tape::qeb_unload() {
  op_trace t{"tape", "qeb_unload"};
  t.enter();
  condition c = sc_Unload();
  if (!succeeded(c)) return t.step("1", c);
  clear_tape_info();
  // These data describe the cartridge that has gone. Dropping the mode-sense data also makes
  // drive_init ask again for the next one.
  sense_.reset();
  mode_sense_.reset();
  inquiry_.reset();
  sense_length_ = mode_sense_length_ = inquiry_length_ = 0;
  clear_scsi_data();
  return t.done(c);
}

condition tape::qeb_skipfile(short direction, short count) {
  condition c = sc_TestUnitReady();
  if (!succeeded(c)) {
    fw::trace("Tape not ready");
    return c;
  }
  if (direction == -1) return sc_command(kSpaceFilesBackward, count);
  if (direction == 1) return sc_command(kSpaceFilesForward, count);
  return c;
}

condition tape::qeb_skipblock(short direction, short count) {
  condition c = sc_TestUnitReady();
  if (!succeeded(c)) {
    fw::trace("Tape not ready");
    return c;
  }
  if (count == 0 || direction == -1) return sc_command(kSpaceBlocksBackward, count);
  if (direction == 1) return sc_command(kSpaceBlocksForward, count);
  return c;
}

condition tape::obtain_tape_info() { return obtain_as("tape"); }

condition tape::obtain_as(const char* cls) {
  op_trace t{cls, "obtain_tape_info"};
  t.enter();
  sense_.reset();
  condition c = sc_RequestSense(sense_, kSenseSize);
  sense_length_ = succeeded(c) ? kSenseSize : 0;
  if (!succeeded(c)) return t.step("1", c);
  inquiry_.reset();
  c = sc_Inquiry(inquiry_, kInquirySize);
  inquiry_length_ = succeeded(c) ? kInquirySize : 0;
  if (!succeeded(c)) return t.step("2", c);
  set_scsi_data();
  s_tape_status st{};
  // The status is read, changed and written back, so that the tape length stored by qeb_rewind is
  // passed on unchanged. The virtual remaining_from_sense picks the sense bytes that fit the drive
  // class.
  get_tape_status(st);
  st.remaining = remaining_from_sense(sense_.get());
  st.status_3 = 0;
  st.status_4 = 0;
  set_tape_status(st);
  return t.done(c);
}

condition DLT_c::obtain_tape_info() { return obtain_as("DLT_c"); }

condition EXABYTE_c::obtain_tape_info() {
  fw::report(fw::kTrace, "Entering EXABYTE_c:: obtain_tape_info (%x %x)", descriptor_, sg_version_);
  return obtain_as("EXABYTE_c");
}

}  // namespace plosk::spool
