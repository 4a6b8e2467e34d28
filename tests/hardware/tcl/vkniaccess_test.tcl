# The VKNIAccess package from tclsh against fake interface modules: loading,
# the four frames, one-byte replies, link failures, and two packages of the
# TCP family loaded side by side, each with its own connection.
#
#   tclsh8.6 vkniaccess_test.tcl     (inside tests/support/isolate: port 10001)

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set libfile [lib VKNIAccess]
# The fixed 10 s time-outs of the link, shortened to 0.5 s.
set env(XPORT_WAIT_DIVISOR) 20

check_load VKNIAccess $libfile "VKNIAccess package 1.0" {VKNIAccess_Init VKNIAccess_Verbose
    VKNIAccess_Configure VKNIAccess_ReadControl VKNIAccess_WriteControl VKNIAccess_Status VKNIAccess_Version}
check "load" {load $libfile VKNIAccess} 0 ""

foreach {what script message} {
    "write without a value"  {VKNIAccess_WriteControl}          "Invalid number of parameters in VKNI_Control"
    "write with two values"  {VKNIAccess_WriteControl 1 2}      "Invalid number of parameters in VKNI_Control"
    "configure: unknown"     {VKNIAccess_Configure -t 5}        "Invalid parameter in VKNI_Configure"
    "configure: not option"  {VKNIAccess_Configure 127.0.0.1}   "Invalid parameter in VKNI_Configure"
    "configure: no value"    {VKNIAccess_Configure -n}          "Invalid parameter value in VKNI_Configure"
    "configure: bad port"    {VKNIAccess_Configure -p -2}       "Invalid parameter value in VKNI_Configure"
} {
    check_error $what $script $message
}
check "verbose" {VKNIAccess_Verbose 3 4} 0 0
VKNIAccess_Verbose 0

# ---- frames and replies -----------------------------------------------------------

set fake [start_fake frames --port 10001 --script [script_file frames {
8 none
7 reply ff
7 reply 5a
7 reply 00
7 close
7 reply 07
7 partial
}]]
set r [run_child {
    load [lindex $argv 0] VKNIAccess
    puts [VKNIAccess_Init]
    puts [VKNIAccess_WriteControl 0x1A5]
    puts [VKNIAccess_Version]
    puts [VKNIAccess_ReadControl]
    puts [VKNIAccess_Status extra words]
    puts [catch VKNIAccess_Status]
    puts [VKNIAccess_Status]
    puts [catch VKNIAccess_Version]
} $libfile]
expect_equal "answers" [lrange [split [dict get $r out] \n] 1 end] \
    [list "Establishing TCP connection to VKNI device at localhost:0 ..." 0 0 255 90 0 1 7 1]
expect_equal "frames" [frames $fake] [list \
    {c0 a8 00 01 00 02 01 a5} \
    {c0 a8 00 01 00 01 04} \
    {c0 a8 00 01 00 01 02} \
    {c0 a8 00 01 00 01 03} \
    {c0 a8 00 01 00 01 03} \
    {c0 a8 00 01 00 01 03} \
    {c0 a8 00 01 00 01 04}]
expect_equal "a new connection after each failure" [count_matching $fake "accept *"] 2
expect_contains "closed during the reply" "Server closed connection" [dict get $r err]
stop_fake $fake

check_error "read: no link" {VKNIAccess_Configure -n 127.0.0.1 -p 1; VKNIAccess_ReadControl} \
    "VKNI_ReadControl returned 0x1"
check_error "write: no link" {VKNIAccess_WriteControl 1} "VKNI_WriteControl returned 0x1"
check_error "init: no link" {VKNIAccess_Init} "Error response returned by XportInit routine"

set fake [start_fake silent --script [script_file silent "7 none\n"]]
set r [run_child {
    load [lindex $argv 0] VKNIAccess
    VKNIAccess_Configure -n 127.0.0.1 -p [lindex $argv 1]
    VKNIAccess_Init
    puts [catch VKNIAccess_Version]
    puts $::errorCode
} $libfile [dict get $fake port]]
expect_equal "silent module" [lrange [split [dict get $r out] \n] end-1 end] {1 {{VKNI_Version returned 0x1}}}
expect_contains "silent module: time-out text" "connection timeout in recv() #1" [dict get $r err]
stop_fake $fake

# ---- the module model, and a Biasbox loaded beside it -----------------------------

set vkni [start_fake vkni --device vkni --status 0x81 --version 0x23]
set unit [start_fake unit --device biasbox]
load [lib Biasbox]
VKNIAccess_Configure -n 127.0.0.1 -p [dict get $vkni port]
Biasbox_Configure -n 127.0.0.1 -p [dict get $unit port]
check "both init" {list [VKNIAccess_Init] [Biasbox_Init]} 0 {0 0}
foreach v {0 0x5a 0xff 0x100} {
    check "control $v" {VKNIAccess_WriteControl $v; Biasbox_Apply; VKNIAccess_ReadControl} 0 [expr {$v & 0xff}]
    check "status" {list [VKNIAccess_Status] [llength [Biasbox_Status]] [VKNIAccess_Version]} 0 {129 198 35}
}
expect_equal "one connection each" \
    [list [count_matching $vkni "accept *"] [count_matching $unit "accept *"]] {1 1}
expect_equal "each module saw its own frames only" \
    [list [count_matching $vkni "frame *"] [count_matching $unit "frame *"]] {16 8}
stop_fake $vkni
stop_fake $unit

finish
