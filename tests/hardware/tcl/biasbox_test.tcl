# The Biasbox package from tclsh against fake units: loading, the channel
# table and its edit commands, the Apply, Load and Status frames, Retrieve,
# link failures and a second interpreter sharing the package.
#
#   tclsh8.6 biasbox_test.tcl     (inside tests/support/isolate: port 10001)

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set libfile [lib Biasbox]
# The fixed 10 s time-outs of the link, shortened to 0.5 s.
set env(XPORT_WAIT_DIVISOR) 20

check_load Biasbox $libfile "Biasbox package 1.0" {Biasbox_Init Biasbox_Verbose Biasbox_Configure
    Biasbox_Relay Biasbox_Gain Biasbox_Bias Biasbox_Offset Biasbox_Apply Biasbox_Load Biasbox_Status
    Biasbox_Retrieve}
check "load" {load $libfile} 0 ""

# ---- the table -----------------------------------------------------------------

check "gain at load" {Biasbox_Gain -i 5} 0 1
check "relay at load" {Biasbox_Relay -i 31} 0 2
check "bias at load" {Biasbox_Bias -i 0} 0 0
check "offset at load" {Biasbox_Offset /I 7} 0 0
foreach {what script message} {
    "index 32"              {Biasbox_Relay -i 32}          "Invalid index in Biasbox_Relay"
    "index -1"              {Biasbox_Relay -i -1}          "Invalid index in Biasbox_Relay"
    "index 32 with a value" {Biasbox_Gain -i 32 -v 1}      "Invalid index in Biasbox_Gain"
    "no option"             {Biasbox_Bias}                 "Invalid number of parameters in Biasbox_Bias"
    "one word"              {Biasbox_Bias -i}              "Invalid number of parameters in Biasbox_Bias"
    "three words"           {Biasbox_Offset -i 1 -v}       "Invalid number of parameters in Biasbox_Offset"
    "three pairs"           {Biasbox_Relay -i 1 -v 1 -v 2} "Invalid number of parameters in Biasbox_Relay"
    "unknown option"        {Biasbox_Gain -x 1}            "Invalid parameter in Biasbox_Gain"
    "not an option"         {Biasbox_Gain i 1}             "Invalid parameter in Biasbox_Gain"
    "apply with a word"     {Biasbox_Apply now}            "Invalid number of parameters in Biasbox_Apply"
    "load with a word"      {Biasbox_Load now}             "Invalid number of parameters in Biasbox_Load"
    "status with a word"    {Biasbox_Status now}           "Invalid number of parameters in Biasbox_Status"
    "retrieve with a word"  {Biasbox_Retrieve now}         "Invalid number of parameters in Biasbox_Retrieve"
    "configure: unknown"    {Biasbox_Configure -s 1}       "Invalid parameter in Biasbox_Configure"
    "configure: no value"   {Biasbox_Configure -p}         "Invalid parameter value in Biasbox_Configure"
} {
    check_error $what $script $message
}
check "a missing -i is channel 0" {Biasbox_Offset -v 0x10} 0 0
check "channel 0 holds it" {Biasbox_Offset -i 0} 0 16
check "a refused edit stores nothing" {catch {Biasbox_Offset -i 40 -v 5}; Biasbox_Offset -i 0} 0 16
check "values in decimal, as stored" {Biasbox_Gain -v -3 -i 9; Biasbox_Gain -i 9} 0 -3

# ---- frames --------------------------------------------------------------------

# The Apply frame of the table: 9 head bytes, per channel bias, gain and
# offset low byte first, the relay mask (bit 0 of each relay value), 01 00.
proc apply_frame {relay gain bias offset} {
    set f {c0 a8 00 01 00 c9 01 01 04}
    set mask 0
    for {set i 0} {$i < 32} {incr i} {
        foreach v [list [lindex $bias $i] [lindex $gain $i] [lindex $offset $i]] {
            lappend f [format %02x [expr {$v & 0xff}]] [format %02x [expr {($v >> 8) & 0xff}]]
        }
        if {[lindex $relay $i] & 1} { set mask [expr {$mask | (1 << $i)}] }
    }
    foreach k {0 1 2 3} { lappend f [format %02x [expr {($mask >> (8 * $k)) & 0xff}]] }
    lappend f 01 00
    return [join $f " "]
}
proc table_column {command} {
    set out {}
    for {set i 0} {$i < 32} {incr i} { lappend out [$command -i $i] }
    return $out
}

set status_reply "198x00 @194=05 @4=7f @2=12 @188=ff @192=01"
set fake [start_fake frames --port 10001 --script [script_file frames "
207 none
11 none
207 none
13 reply $status_reply
13 reply $status_reply
13 close
13 partial 100x00
"]]
set r [run_child {
    load [lindex $argv 0] Biasbox
    puts [Biasbox_Init]
} $libfile]
expect_equal "init with no port configured" [lrange [split [dict get $r out] \n] 1 end] \
    [list "Establishing TCP connection to Biasbox device at localhost:0 ..." 0]
wait_record $fake "closed 1"
expect_equal "the library took port 0 as 10001" [record_lines $fake] {{accept 1} {closed 1}}

Biasbox_Configure -n 127.0.0.1 -P 10001
check "init" {Biasbox_Init} 0 0
Biasbox_Bias -i 0 -v 0x12345
Biasbox_Relay -i 1 -v 3
Biasbox_Offset -i 0 -v 0
Biasbox_Gain -i 9 -v 1
check "apply" {Biasbox_Apply} 0 0
set f [lindex [wait_record $fake "frame *"] end]
set bytes [lrange $f 2 end]
expect_equal "apply: 207 bytes" [llength $bytes] 207
expect_equal "apply: head" [lrange $bytes 0 8] {c0 a8 00 01 00 c9 01 01 04}
expect_equal "apply: bias 0x12345 as 45 23" [lrange $bytes 9 10] {45 23}
expect_equal "apply: relay mask of relay 3 on channel 1" [lrange $bytes 201 204] {02 00 00 00}
expect_equal "apply: tail" [lrange $bytes 205 206] {01 00}
check "load" {Biasbox_Load} 0 0
expect_equal "load frame" [lindex [wait_record $fake "frame *" 2] end] \
    "frame 2 c0 a8 00 01 00 05 01 01 06 01 00"

# Relay values 2 and 0 clear the mask bit, 1 and 3 set it; every field
# goes as its low 16 bits.
foreach {i relay gain bias offset} {0 0 0x1ff 0xabcd -1  5 1 7 0x10000 2  17 3 0x8001 3 4  31 2 1 1 1} {
    Biasbox_Relay -i $i -v $relay
    Biasbox_Gain -i $i -v $gain
    Biasbox_Bias -i $i -v $bias
    Biasbox_Offset -i $i -v $offset
}
set expected [apply_frame [table_column Biasbox_Relay] [table_column Biasbox_Gain] \
                  [table_column Biasbox_Bias] [table_column Biasbox_Offset]]
check "apply again" {Biasbox_Apply} 0 0
expect_equal "apply: the whole frame" [lrange [lindex [wait_record $fake "frame *" 3] end] 2 end] $expected
expect_equal "apply: mask of relays 1 and 3 on channels 1, 5, 17" [lrange $expected 201 204] {22 00 02 00}

set r [Biasbox_Status]
expect_equal "status: 198 bytes" [llength $r] 198
expect_equal "status: the reply byte by byte" [lrange $r 0 5] {0x0 0x0 0x12 0x0 0x7f 0x0}
expect_equal "status frame" [lindex [frames $fake] end] "c0 a8 00 01 00 07 01 01 02 03 05 01 00"

check "retrieve" {Biasbox_Retrieve} 0 0
set relays [table_column Biasbox_Relay]
expect_equal "retrieve: relay byte 0x05 for every group of eight" $relays \
    [lrepeat 4 1 0 1 0 0 0 0 0]
check "retrieve: gain byte 0x7f is 0x7f7f" {Biasbox_Gain -i 0} 0 32639
check "retrieve: bias byte 0x12 times 257" {Biasbox_Bias -i 0} 0 4626
check "retrieve: channel 31's bias" {Biasbox_Bias -i 31} 0 65535
check "retrieve: channel 31's offset" {Biasbox_Offset -i 31} 0 257
check "retrieve: the rest is 0" {lsort -unique [table_column Biasbox_Gain]} 0 {0 32639}

# A failed retrieve leaves the table alone; the next exchange reconnects.
Biasbox_Gain -i 3 -v 77
check_error "retrieve: module closes" {Biasbox_Retrieve} "Biasbox_Retrieve returned 0x1"
check "retrieve: table unchanged" {Biasbox_Gain -i 3} 0 77
check_error "status: short reply" {Biasbox_Status} "Biasbox_Status returned 0x1"
expect_equal "a new connection after each failure" [count_matching $fake "accept *"] 3
stop_fake $fake

# ---- link failures -------------------------------------------------------------

Biasbox_Configure -p 1
check_error "init: nothing listening" {Biasbox_Init} "Error response returned by XportInit routine"
check_error "apply: no link" {Biasbox_Apply} "Biasbox_Apply returned 0x1"
check_error "load: no link" {Biasbox_Load} "Biasbox_Apply function 6 returned 0x1"
check_error "status: no link" {Biasbox_Status} "Biasbox_Status returned 0x1"

# A unit that never answers: the fixed receive time-out.
set fake [start_fake silent --script [script_file silent "13 none\n"]]
set r [run_child {
    load [lindex $argv 0] Biasbox
    Biasbox_Configure -n 127.0.0.1 -p [lindex $argv 1]
    Biasbox_Init
    puts [catch Biasbox_Status]
} $libfile [dict get $fake port]]
expect_equal "silent unit: status fails" [lindex [split [dict get $r out] \n] end] 1
expect_contains "silent unit: time-out text" "connection timeout in recv() #1" [dict get $r err]
stop_fake $fake

# ---- the unit model: apply, then retrieve what it took ---------------------------

set fake [start_fake unit --device biasbox]
Biasbox_Configure -n 127.0.0.1 -p [dict get $fake port]
set r [run_child {
    load [lindex $argv 0] Biasbox
    Biasbox_Verbose 1
    Biasbox_Configure -n 127.0.0.1 -p [lindex $argv 1]
    Biasbox_Init
} $libfile [dict get $fake port]]
expect_contains "verbose init" "Netserial version 0.3" [dict get $r out]
expect_contains "verbose connect" "Connected to 127.0.0.1 port [dict get $fake port]" [dict get $r err]
Biasbox_Init
for {set i 0} {$i < 32} {incr i} {
    Biasbox_Gain -i $i -v [expr {$i * 3}]
    Biasbox_Bias -i $i -v [expr {0x100 + $i}]
    Biasbox_Offset -i $i -v [expr {255 - $i}]
    Biasbox_Relay -i $i -v [expr {$i % 3 == 0}]
}
Biasbox_Apply
Biasbox_Load
Biasbox_Retrieve
set gains {}; set biases {}; set offsets {}; set relays {}
for {set i 0} {$i < 32} {incr i} {
    lappend gains [expr {$i * 3 * 257}]
    lappend biases [expr {$i * 257}]
    lappend offsets [expr {(255 - $i) * 257}]
    lappend relays [expr {$i % 8 % 3 == 0}]
}
expect_equal "unit: gains back" [table_column Biasbox_Gain] $gains
expect_equal "unit: biases back (low byte)" [table_column Biasbox_Bias] $biases
expect_equal "unit: offsets back" [table_column Biasbox_Offset] $offsets
expect_equal "unit: relays back (channels 0-7 for each group)" [table_column Biasbox_Relay] $relays

# A second interpreter shares the table and the connection.
Biasbox_Gain -i 3 -v 9
set before [count_matching $fake "accept *"]
interp create second
second eval [list load $libfile Biasbox]
check "second interpreter: same table" {second eval {Biasbox_Gain -i 3}} 0 9
check "second interpreter: same connection" {second eval {llength [Biasbox_Status]}} 0 198
expect_equal "one connection for both" [count_matching $fake "accept *"] $before
interp delete second
stop_fake $fake

finish
