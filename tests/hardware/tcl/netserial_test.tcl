# The Netserial package from tclsh against fake modules: loading, frames
# and their classes, replies with a length header, refused and broken
# replies, reconnection, time-outs, slots, and the conventions every
# package shares (results, error codes, options, Verbose).
#
#   tclsh8.6 netserial_test.tcl     (inside tests/support/isolate: port 10001)

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set libfile [lib Netserial]

# ---- loading ---------------------------------------------------------------

check_load Netserial $libfile "Netserial package 1.0" {Netserial_Configure Netserial_Get
    Netserial_Init Netserial_Select Netserial_Set Netserial_Verbose Netserial_Write}
check "load" {load $libfile Netserial} 0 ""

# ---- a get frame and its reply ----------------------------------------------

set script [script_file get {
8 reply 01 00 00 04 0a 0b 0c 0d
8 reply 41 00 00 00
8 reply 01 00 04 00 1024x5a
8 reply 01 00 04 01
8 reply 01 00 00 02 aa bb
3 reply 21 00 00 01 77
}]
set fake [start_fake get --script $script]
set port [dict get $fake port]

check "configure" {Netserial_Configure -n 127.0.0.1 -p $port} 0 0
check "init" {Netserial_Init} 0 0
check "get: reply bytes with a trailing blank" {Netserial_Get 0x40 0 0 0 0 0 0 0x1ff} 0 \
    "0x1 0x0 0x0 0x4 0xa 0xb 0xc 0xd "
expect_equal "get: frame as sent (0x1ff sent as 0xff)" [lindex [frames $fake] 0] "40 00 00 00 00 00 00 ff"
check "get: a header announcing 0 bytes answers the header" {Netserial_Get 0x40 1 2 3 4 5 6 7} 0 \
    "0x41 0x0 0x0 0x0 "
set r [Netserial_Get 0x40 0 0 0 0 0 0 0]
expect_equal "get: exactly the block size is taken" [llength $r] 1028
expect_equal "get: its payload" [lrange $r 4 5] "0x5a 0x5a"

# A payload above the block size is refused before it is read; the
# connection goes and the next exchange opens a new one.
set r [run_child {
    load [lindex $argv 0] Netserial
    Netserial_Configure -n 127.0.0.1 -p [lindex $argv 1]
    Netserial_Init
    puts "rc [catch {Netserial_Get 0x40 0 0 0 0 0 0 0} r] {$r} $::errorCode"
    puts [Netserial_Set 0x1f 0 0 0 0 0 0 0]
} $libfile $port]
expect_equal "long reply: refused, then a new connection" [dict get $r out] \
    "Netserial package 1.0\nEstablishing TCP connection to Xport device at 127.0.0.1:$port ...\nserver response is 1025 bytes (0x0 0x4 0x1) which is greater than 1024 bytes\nthis is not acceptable\nrc 1 {} {Xport_Get returned 0x1}\n0x1 0x0 0x0 0x2 0xaa 0xbb "
set lines [wait_record $fake "frame 3 *"]
foreach line {"closed 2" "accept 3" "frame 3 1f 00 00 00 00 00 00 00"} {
    if {$line ni $lines} { fail "long reply: the connection is dropped and a new one made" "no {$line} in {$lines}" }
}
check "write frame of any length" {Netserial_Write 0x20 1 0x102} 0 "0x21 0x0 0x0 0x1 0x77 "
expect_equal "write frame as sent" [lindex [frames $fake] end] "20 01 02"
expect_equal "connections" [count_matching $fake "accept *"] 3
stop_fake $fake

# ---- refusals before anything is sent ----------------------------------------

set fake [start_fake quiet --script [script_file quiet "1100 none\n"]]
Netserial_Configure -p [dict get $fake port] -t 200
Netserial_Init
foreach {what script message} {
    "get of the write class"   {Netserial_Get 0x20 0 0 0 0 0 0 0}   "Invalid command in Xport_Get"
    "get of class 0x60"        {Netserial_Get 0x60 0 0 0 0 0 0 0}   "Invalid command in Xport_Get"
    "get with seven bytes"     {Netserial_Get 0x40 0 0 0 0 0 0}     "Invalid number of parameters in Xport_Get"
    "get with nine bytes"      {Netserial_Get 0x40 0 0 0 0 0 0 0 0} "Invalid number of parameters in Xport_Get"
    "set of the get class"     {Netserial_Set 0x40 0 0 0 0 0 0 0}   "Invalid command in Xport_Set"
    "set with one byte"        {Netserial_Set 0x00}                 "Invalid number of parameters in Xport_Set"
    "write of the set class"   {Netserial_Write 0x1f}               "Invalid command in Xport_Write"
    "write without bytes"      {Netserial_Write}                    "Invalid command in Xport_Write"
    "write beyond the buffer"  {Netserial_Write {*}[lrepeat 1101 0x20]} "Invalid number of parameters in Xport_Write"
    "unknown option"           {Netserial_Configure -x 1}           "Invalid parameter in Xport_Configure"
    "word that is no option"   {Netserial_Configure n 1}            "Invalid parameter in Xport_Configure"
    "option without its value" {Netserial_Configure -p}             "Invalid parameter value in Xport_Configure"
    "block size beyond buffer" {Netserial_Configure -s 2}           "Invalid parameter value in Xport_Configure"
    "negative block size"      {Netserial_Configure -s -1}          "Invalid parameter value in Xport_Configure"
    "port beyond 65535"        {Netserial_Configure -p 65536}       "Invalid parameter value in Xport_Configure"
    "negative time-out"        {Netserial_Configure -t -5}          "Invalid parameter value in Xport_Configure"
} {
    check_error $what $script $message
}
check "a write frame of the full buffer is sent" {
    catch {Netserial_Write {*}[lrepeat 1100 0x20]} } 0 1
expect_equal "nothing but the full write frame reached the module" \
    [lmap line [wait_record $fake "closed *"] {llength $line}] {2 1102 2}
stop_fake $fake

# ---- settings: the options' forms, time-outs, block size, Verbose ------------

# With the library's verbose flag on, the setters print what they store.
set r [run_child {
    load [lindex $argv 0] Netserial
    puts [Netserial_Verbose 1]
    puts [Netserial_Verbose]
    Netserial_Configure /N 127.0.0.1 -Pt [lindex $argv 1] -s 1 -w 64
    catch Netserial_Init
    puts [Netserial_Configure -t 0]
    Netserial_Configure -TIME 1500
    Netserial_Verbose x
    catch Netserial_Init
    puts "failed configure: [catch {Netserial_Configure -p 5 -q 1}]"
    catch Netserial_Init
} $libfile 1]
set lines [split [dict get $r out] \n]
expect_equal "verbose answers" [lrange $lines 1 2] {0 0}
expect_equal "init with the verbose word 1" [lrange $lines 3 9] [list \
    "Establishing TCP connection to Xport device at 127.0.0.1:1 ..." \
    "Setting Transfer Block Size 1024" \
    "Setting TCP send buffer size 64K" \
    "Setting Send Timeout 5000 millisecs" \
    "Setting Recv Timeout 5000 millisecs" \
    "Netserial version 0.3" \
    "Error response returned by XportInit routine  !!!"]
expect_equal "-t 0 is 5000 ms, at once for the slot" [lrange $lines 10 12] [list \
    "Setting Send Timeout 5000 millisecs" "Setting Recv Timeout 5000 millisecs" 0]
expect_equal "-TIME 1500" [lrange $lines 13 14] [list \
    "Setting Send Timeout 1500 millisecs" "Setting Recv Timeout 1500 millisecs"]
expect_equal "a non-numeric level is 0; settings of a failed configure stay" [lrange $lines 15 end] [list \
    "Establishing TCP connection to Xport device at 127.0.0.1:1 ..." \
    "Error response returned by XportInit routine  !!!" \
    "failed configure: 1" \
    "Establishing TCP connection to Xport device at 127.0.0.1:1 ..." \
    "Error response returned by XportInit routine  !!!"]
expect_contains "connect refused is reported" "connect() failed:" [dict get $r err]

# A digit-led host text is parsed, never looked up by name.
check "configure a digit-led host" {Netserial_Configure -n 1nosuch.example -p 1} 0 0
set r [run_child {
    load [lindex $argv 0] Netserial
    Netserial_Configure -n 1nosuch.example
    puts [catch Netserial_Init]
} $libfile]
expect_contains "digit-led host" "Cannot resolve address \[1nosuch.example\]: not a dotted" [dict get $r err]
check_error "a host longer than the library keeps" \
    {Netserial_Configure -n [string repeat h 80]} "Invalid parameter value in Xport_Configure"

# ---- failed init, broken replies, reconnection, time-out ----------------------

Netserial_Configure -n 127.0.0.1 -p 1
check_error "init with nothing listening" {Netserial_Init} "Error response returned by XportInit routine"
check_error "a frame command connects itself (and fails)" {Netserial_Get 0x40 0 0 0 0 0 0 0} \
    "Xport_Get returned 0x1"

set fake [start_fake broken --port 10001 --script [script_file broken {
8 close
8 partial 01 00
8 partial 01 00 00 08 01 02
8 reply 01 00 00 01 99
8 none
8 reply 01 00 00 01 42
}]]
set r [run_child {
    load [lindex $argv 0] Netserial
    Netserial_Configure -t 300
    Netserial_Init
    foreach i {1 2 3 4} {
        set rc [catch {Netserial_Get 0x40 0 0 0 0 0 0 $i} r]
        puts "$rc {$r} [expr {$rc ? $::errorCode : {}}]"
    }
} $libfile]
expect_equal "closed, half a header, half a payload, then a good reply" [lrange [split [dict get $r out] \n] 1 end] [list \
    "Establishing TCP connection to Xport device at localhost:10001 ..." \
    "1 {} {Xport_Get returned 0x1}" \
    "1 {} {Xport_Get returned 0x1}" \
    "1 {} {Xport_Get returned 0x1}" \
    "0 {0x1 0x0 0x0 0x1 0x99 } "]
expect_equal "peer closing during the header or payload" \
    [regexp -all {Server closed connection} [dict get $r err]] 3
expect_equal "each failure costs the connection" [count_matching $fake "accept *"] 4

# A module that never answers: the receive time-out of -t.
set r [run_child {
    load [lindex $argv 0] Netserial
    Netserial_Configure -t 1500
    Netserial_Init
    puts [catch {Netserial_Get 0x40 0 0 0 0 0 0 5}]
    puts [Netserial_Get 0x40 0 0 0 0 0 0 6]
} $libfile]
expect_equal "silent module: failure, then a new connection answers" \
    [lrange [split [dict get $r out] \n] 2 end] [list "Received 0 bytes from server" 1 "0x1 0x0 0x0 0x1 0x42 "]
expect_contains "silent module: time-out text" "connection timeout in recv() #1" [dict get $r err]
stop_fake $fake

# ---- slots -------------------------------------------------------------------

set a [start_fake slot-a --device xport]
set b [start_fake slot-b --device xport]
Netserial_Configure -n 127.0.0.1 -p [dict get $a port] -t 5000
check "slot 0 init" {Netserial_Init} 0 0
check "select slot 31" {Netserial_Select 31} 0 0
Netserial_Configure -p [dict get $b port]
check "slot 31 init" {Netserial_Init} 0 0
foreach i {1 2 3} {
    check "slot 31 exchange $i" {Netserial_Get 0x40 0 0 0 0xb 0 0 $i} 0 "0x1 0x0 0x0 0x4 0xb 0x0 0x0 0x$i "
    check "slot 32 is refused, slot 31 stays" {Netserial_Select 32} 0 0
    check "still slot 31" {Netserial_Get 0x40 0 0 0 0xb 0 0 $i} 0 "0x1 0x0 0x0 0x4 0xb 0x0 0x0 0x$i "
    check "back to slot 0" {Netserial_Select 0} 0 0
    check "slot 0 exchange $i" {Netserial_Get 0x40 0 0 0 0xa 0 0 $i} 0 "0x1 0x0 0x0 0x4 0xa 0x0 0x0 0x$i "
    check "select slot 40" {Netserial_Select 40} 0 0
    check "still slot 0" {Netserial_Get 0x40 0 0 0 0xa 0 0 $i} 0 "0x1 0x0 0x0 0x4 0xa 0x0 0x0 0x$i "
    Netserial_Select 31
}
expect_equal "slot 0 kept one connection" [count_matching $a "accept *"] 1
expect_equal "slot 31 kept one connection" [count_matching $b "accept *"] 1
expect_equal "frames per module" [list [count_matching $a "frame *"] [count_matching $b "frame *"]] {6 6}
expect_equal "no connection was closed" [count_matching $a "closed *"][count_matching $b "closed *"] 00
stop_fake $a
stop_fake $b

finish
