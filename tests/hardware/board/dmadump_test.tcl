# dmadump on plain files as the DMA buffer device (PLOSK_DEVICE_ROOT): the
# words of a short read, a full buffer, an empty one, and a missing device.
#
#   tclsh8.6 dmadump_test.tcl

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set dmadump [file join $env(PLOSK_BIN) dmadump]

# Runs dmadump; its exit status and standard output.
proc dump {} {
    set status 0
    if {[catch {exec $::dmadump} out options]} {
        set status [lindex [dict get $options -errorcode] 2]
        regsub {\nchild process exited abnormally$} $out {} out
    }
    return [list $status $out]
}

device_root short [dict create /dev/quilmem0 [binary format c* {1 2 3 4 5 6 7 8 9 10}]]
expect_equal "10 bytes: two words in the host's byte order" [dump] \
    [list 0 "DMA Buffer read returned 10\ndata =\n 0x04030201 0x08070605"]

device_root empty [dict create /dev/quilmem0 ""]
expect_equal "empty device: no words" [dump] [list 0 "DMA Buffer read returned 0\ndata =\n"]

set words {}
for {set i 0} {$i < 8200} {incr i} { lappend words $i }
device_root full [dict create /dev/quilmem0 [binary format i* $words]]
lassign [dump] status out
set lines [split $out \n]
expect_equal "full buffer: 32768 bytes read" [lrange $lines 0 1] {{DMA Buffer read returned 32768} {data =}}
set printed [lindex $lines 2]
expect_equal "full buffer: 8192 words" [llength $printed] 8192
expect_equal "full buffer: first and last" [list [lindex $printed 0] [lindex $printed end]] {0x00000000 0x00001fff}

device_root missing
expect_equal "missing device" [dump] [list 255 "Quilmem open returned 0xffffffff"]

finish
