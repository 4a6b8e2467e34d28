# The register packages from tclsh with plain files as register devices
# (PLOSK_DEVICE_ROOT): the four builds' names and devices, register n at
# byte 4n in the host's byte order, the checks of the options (made before
# the device is opened), and a failed transfer that closes the device.
#
#   tclsh8.6 regdev_test.tcl

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]

# The bytes of a file as "hh hh ..".
proc file_bytes {path} {
    set f [open $path rb]
    binary scan [read $f] H* hex
    close $f
    regsub -all {..(?=.)} $hex {& } hex
    return $hex
}

# ---- the builds ---------------------------------------------------------------------

foreach {package word device named} {
    RegdevVesk    XVESK    /dev/xvesk0    /dev/xvesk0
    RegdevTamby   TAMBY    /dev/xdroskel0 /dev/xdroskel0
    RegdevQuil    XQUIL    /dev/xquil0    /dev/XQUIL0
    RegdevDroskel XDROSKEL /dev/xdroskel0 /dev/xdroskel0
} {
    set prefix [string totitle $package]
    check_load $package [lib $package] "$package package 1.0" [list ${package}_Get ${package}_Set ${package}_Verbose] $prefix
    device_root empty
    set r [run_child {
        load [lindex $argv 0] [lindex $argv 1]
        set p [lindex $argv 2]
        puts "[catch {${p}_Get -a 1}] $::errorCode"
        puts "[catch {${p}_Set -a 1}] $::errorCode"
        puts "[catch {${p}_Get -x 1}] $::errorCode"
    } [lib $package] $prefix $package]
    expect_equal "$package: names" [lrange [split [dict get $r out] \n] 1 end] \
        [list "1 {Unable to connect to $named}" "1 {No data in ${word}_Set}" "1 {Invalid parameter in ${word}_Get}"]
    set root [device_root $package [dict create $device [string repeat \0 8]]]
    set r [run_child {
        load [lindex $argv 0] [lindex $argv 1]
        puts [[lindex $argv 2]_Set -a 1 -d 0x01020304]
    } [lib $package] $prefix $package]
    expect_equal "$package: its device file" [file_bytes $root$device] "00 00 00 00 04 03 02 01"
}

# ---- RegdevVesk in one interpreter ------------------------------------------------------

# The checks come before the device is opened: with no device there, each
# refusal still gives its own message.
device_root none
load [lib RegdevVesk] Regdevvesk
foreach {what script message} {
    "address 0x80000000"      {RegdevVesk_Get -a 0x80000000}      "Invalid parameter value in XVESK_Get"
    "negative address"        {RegdevVesk_Get -a -1}              "Invalid parameter value in XVESK_Get"
    "address 0x40000000"      {RegdevVesk_Get -a 0x40000000}      "Invalid parameter value in XVESK_Get"
    "no address"              {RegdevVesk_Get}                    "Invalid parameter value in XVESK_Get"
    "get takes no data"       {RegdevVesk_Get -a 1 -d 2}          "Invalid parameter in XVESK_Get"
    "no option word"          {RegdevVesk_Get 3}                  "Invalid parameter in XVESK_Get"
    "dangling option"         {RegdevVesk_Get -a}                 "Invalid parameter value in XVESK_Get"
    "set: address first"      {RegdevVesk_Set -a 0x40000000}      "Invalid parameter value in XVESK_Set"
    "set without data"        {RegdevVesk_Set -a 3}               "No data in XVESK_Set"
    "set: unknown letter"     {RegdevVesk_Set -a 3 -v 1}          "Invalid parameter in XVESK_Set"
} {
    check_error $what $script $message
}
set root [device_root vesk [dict create /dev/xvesk0 [string repeat \0 64]]]
foreach {what script answer} {
    "set register 3"          {RegdevVesk_Set -a 3 -d 0xdeadbeef} 0
    "get register 3"          {RegdevVesk_Get -a 3}               0xdeadbeef
    "get register 2"          {RegdevVesk_Get -A 2}               0x0
    "set the last register"   {RegdevVesk_Set /a 15 -D -1}        0
    "get it"                  {RegdevVesk_Get -a 0xf}             0xffffffff
    "verbose"                 {RegdevVesk_Verbose 1}              0
} {
    check $what $script 0 $answer
}
expect_equal "bytes 12 to 15 in the host's byte order" [lrange [file_bytes $root/dev/xvesk0] 12 15] "ef be ad de"

# Past the end of the file the read gives 0 bytes: the device is closed,
# and the next command opens it again (here a new file in its place).
check_error "read past the end" {RegdevVesk_Get -a 16} "XVESK_Get returned 0x40 0x0"
check_error "the highest register" {RegdevVesk_Get -a 0x3fffffff} "XVESK_Get returned 0xfffffffc 0x0"
device_root vesk [dict create /dev/xvesk0 [binary format i4 {5 6 7 8}]]
check "reopened: the new file" {RegdevVesk_Get -a 2} 0 0x7
file delete $root/dev/xvesk0
check "still open: the old file" {RegdevVesk_Get -a 3} 0 0x8

finish
