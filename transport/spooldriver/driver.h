// The tape driver process: its state, the request dispatcher and the choice
// of the device class.  One process serves one device for the outside
// tape-server master, through its own entry of the driver table.
#pragma once

#include <cstdint>

#include "condition.h"
#include "qeb.h"
#include "tape_segment.h"

namespace plosk::spool {

// Process state.
extern int currentDriver;                       // driver index, 0 to 15
extern tapeseg::driver_entry* MyDriver_table;   // the process's own driver-table entry
extern tapeseg::status_table* MyStatus_table;   // the segment's status table
extern char mydevice_name[24];
extern char mydevice_type[24];
extern char mydevice_info[100];
extern int spoolwright_options;
extern qeb* qeb_handle;                         // the one device object, or none
extern condition last_status;
extern char DriverInformation[100];             // text of last_status
extern char Driver_Info[100];                   // detail text the SCSI layer leaves
extern int driver_info_len;

// The build text of the start-up banner.
constexpr const char* kBuildText = "February 14 2014";

// DriverInformation = the text of the condition value.
void driver_setinfo(condition c);

// The device object for a device type ("dlt", "exabyte", "scsitape",
// "sink", "file"); none for another type, after "Device type %s is not
// known".
qeb* create_device(const char* type, const char* name, const char* info);

// The device of the segment's entry for this driver: its names copied into
// mydevice_name, mydevice_type and mydevice_info, reported, and the device
// made.  None for an unknown type, or for a path longer than
// tapeseg::kDeviceNameChars (it would be cut to the path of another device).
qeb* open_device(const tapeseg::device_names_entry& dev);

// Carries out the request waiting in MyDriver_table->state and writes back
// the state, the condition value and the information text.
void do_work();

// The status table's file size in KiB of a numbered run file, read at every
// use; 0 when no numbering is wanted (INT_MAX, or a value that is not
// positive, reported once).
int32_t numbered_file_kib();
int32_t default_record_length();

// Copies at most `size` - 1 characters of a text field of the shared entry
// (which the master may leave without a NUL) into `out` (NUL-terminated).
void copy_field(char* out, const char* field, int size);

}  // namespace plosk::spool
