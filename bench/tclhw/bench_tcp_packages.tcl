# Per-command round trips of the TCP hardware packages against fake modules
# on loopback (tests/support/fakemodule device models), each beside a plain
# Tcl socket doing the same exchange with the same module, in the same run.
#
#   tclsh8.6 bench_tcp_packages.tcl BUILD_DIR ?rounds?

set build [lindex $argv 0]
set rounds [expr {[llength $argv] > 1 ? [lindex $argv 1] : 5000}]
set fake_bin [file join $build bin fakemodule]
foreach pkg {Netserial Biasbox VKNIAccess} { load [file join $build lib lib$pkg.so] $pkg }

proc start_fake {device} {
    set chan [open |[list $::fake_bin --port 0 --device $device] r]
    gets $chan line
    regexp {ready (\d+)} $line -> port
    return [list $chan $port]
}

# A plain socket: send the frame, read `reply` bytes.
proc raw_socket {port} {
    set s [socket 127.0.0.1 $port]
    fconfigure $s -translation binary -buffering none
    return $s
}
proc raw_exchange {s frame reply} {
    puts -nonewline $s $frame
    if {$reply > 0} { read $s $reply }
}

proc median {values} {
    set v [lsort -real $values]
    lindex $v [expr {[llength $v] / 2}]
}

# The package's command and the plain exchange, timed in alternating
# batches so that both meet the same load of the machine; the medians.
proc report {label package raw} {
    set batch [expr {max(1, $::rounds / 20)}]
    set p {}; set r {}
    for {set k 0} {$k < 20} {incr k} {
        lappend p [lindex [uplevel 1 [list time $package $batch]] 0]
        lappend r [lindex [uplevel 1 [list time $raw $batch]] 0]
    }
    set p [median $p]; set r [median $r]
    puts [format "%-44s %8.1f us  raw socket %8.1f us  ratio %5.2f" $label $p $r [expr {$p / $r}]]
}

lassign [start_fake xport] xport port
Netserial_Configure -n 127.0.0.1 -p $port
Netserial_Init
set s [raw_socket $port]
set frame [binary format c8 {0x40 0 0 0 1 2 3 4}]
report "Netserial_Get (8 bytes, reply 4+4)" {Netserial_Get 0x40 0 0 0 1 2 3 4} {raw_exchange $s $frame 8}
close $s

lassign [start_fake vkni] vkni port
VKNIAccess_Configure -n 127.0.0.1 -p $port
VKNIAccess_Init
set s [raw_socket $port]
set frame [binary format c7 {0xc0 0xa8 0 1 0 1 4}]
report "VKNIAccess_Version (7 bytes, reply 1)" VKNIAccess_Version {raw_exchange $s $frame 1}
close $s

lassign [start_fake biasbox] unit port
Biasbox_Configure -n 127.0.0.1 -p $port
Biasbox_Init
set s [raw_socket $port]
set status [binary format c13 {0xc0 0xa8 0 1 0 7 1 1 2 3 5 1 0}]
set apply [binary format c9a198 {0xc0 0xa8 0 1 0 0xc9 1 1 4} [string repeat \0 198]]
set load [binary format c11 {0xc0 0xa8 0 1 0 5 1 1 6 1 0}]
report "Biasbox_Status (13 bytes, reply 198)" Biasbox_Status {raw_exchange $s $status 198}
# Two frames without a reply, then one with (the package sends each frame
# at once, without waiting for the module's delayed ACK); the floor: the
# same three frames in one write.
report "Biasbox_Apply + Load + Retrieve" {Biasbox_Apply; Biasbox_Load; Biasbox_Retrieve} \
    {raw_exchange $s $apply$load$status 198}
close $s

foreach chan [list $xport $vkni $unit] { catch {exec kill [pid $chan]}; catch {close $chan} }
