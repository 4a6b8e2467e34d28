# The Muxport package from tclsh on the simulated digital-I/O board and MPX
# device: the set-up at load, the request words of each command, replies
# accepted and refused, a device that never answers or stops, the checks of
# the arguments (which reach no port), verbose port lines and port errors.
#
#   tclsh8.6 muxport_test.tcl

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set libfile [lib Muxport]

set reset_lines {{Resetting board} {set P5  0x83} {P2 = 0x83} Done}

# Runs `script` in a new tclsh after loading the package; its output lines
# after the load's, and its standard error.
proc mux_child {script} {
    set r [run_child "load [list $::libfile] Muxport\nputs ---\n$script"]
    set out [split [dict get $r out] \n]
    return [list [lrange $out [expr {[lsearch $out ---] + 1}] end] [dict get $r err]]
}

# The request words the device took.
proc requests {sim} { lsearch -all -inline [journal $sim edrapi] request* }

# ---- loading -------------------------------------------------------------------

set sim [devsim_folder load]
set r [run_child {
    load [lindex $argv 0] Muxport
    puts [package present Muxport]
    puts [lsort [info commands Muxport_*]]
} $libfile]
expect_list "load: set-up, banner, version, commands" [split [dict get $r out] \n] \
    [list {*}$reset_lines {Muxport package 1.0} 1.0 \
         {Muxport_Get Muxport_Reset Muxport_Set Muxport_SetUp Muxport_Test Muxport_Verbose}]
expect_equal "load: the board found and the device reset" [journal $sim edrapi] \
    {{query 0 15 0} {request 0x0 0x0} {reply 0x100 0x0}}

devsim_folder noboard {edrapi noboard}
set r [run_child {
    load [lindex $argv 0] Muxport
    puts [package present Muxport]
    puts [Muxport_SetUp]
} $libfile]
expect_equal "no board: the package still loads; SetUp answers -1" [dict get $r out] \
    "invalid board number\nMuxport package 1.0\n1.0\ninvalid board number\n-1"

# ---- requests and replies ------------------------------------------------------------

set sim [devsim_folder words {edrapi {
    board 7
    register 0x0001 5 0xffff
    register 0x0001 6 0x7fff
    delay 60
}}]
lassign [mux_child {
    puts [Muxport_Get -c 1 -a 5]
    puts [Muxport_Get /C 1 -A 6]
    puts [Muxport_Set -c 0x12 -a 0xffff -d 0x1a5a5 -l 3 -p 2]
    puts [Muxport_Get -c 0x12 -a 0xffff -l 3 -p 2]
    puts [Muxport_Get -c 1 -a 5 -l 16 -p 16]
    puts [Muxport_Test]
    puts [Muxport_Reset]
    puts [Muxport_SetUp]
}] out err
expect_list "answers" $out [list -1 32767 0 -23131 -1 0 {*}$reset_lines 0 {*}$reset_lines 0]
expect_list "request words" [lrange [requests $sim] 1 end] {
    {request 0x1000 0x8 0x8 0x2 0x1 0x5}
    {request 0x1000 0x8 0x8 0x2 0x1 0x6}
    {request 0x1000 0xa 0x2 0x2 0x3212 0xffff 0xa5a5}
    {request 0x1000 0x8 0x8 0x2 0x3212 0xffff}
    {request 0x1000 0x8 0x8 0x2 0x1 0x5}
    {request 0x2000 0xa 0x102 0x304 0x506 0x708 0x90a}
    {request 0x0 0x0}
    {request 0x0 0x0}
}

# Scripted replies: each line answers the next request after the set-up's.
set sim [devsim_folder replies {edrapi {
    reply 0x0100 0
    reply 0x1100 3 7
    reply 0x1100 2
    reply
    silent
    stall 1 0x1100 2 5
    reply 0x1200 2 9
    reply 0x1100 2 0x8001 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0
    reply 0x2200 10
    silent
}}]
lassign [mux_child {
    foreach cmd {{Muxport_Get -c 1 -a 5} {Muxport_Get -c 1 -a 5} {Muxport_Get -c 1 -a 5} {Muxport_Get -c 1 -a 5}
                 {Muxport_Get -c 1 -a 5} {Muxport_Set -c 1 -a 5 -d 1} {Muxport_Get -c 1 -a 5}} {
        set ::errorCode NONE
        puts "[catch $cmd r] {$r} $::errorCode"
    }
    puts [Muxport_Test]
    puts [Muxport_Test]
}] out err
expect_list "replies judged" $out {
    {ReadMPX returned error=0x7} {1 {} {MPX_Get returned 0xfffffffe}}
    {ReadMPX returned error=0x8} {1 {} {MPX_Get returned 0xfffffffe}}
    {ReadMPX returned error=0x8} {1 {} {MPX_Get returned 0xfffffffe}}
    {ReadMPX: ReadBlock returned rc=-2} {1 {} {MPX_Get returned 0xffffffff}}
    {ReadMPX: ReadBlock returned rc=-1} {1 {} {MPX_Get returned 0xffffffff}}
    {WriteMPX returned error=0x9} {1 {} {MPX_Set returned 0xfffffffe}}
    {0 {-32767} NONE}
    {TestMPX returned error=0x102} -2
    {TestMPX: ReadBlock returned rc=-2} -1
}

# ---- arguments -------------------------------------------------------------------

set sim [devsim_folder arguments]
load $libfile Muxport
set before [llength [journal $sim edrapi]]
foreach {what script message} {
    "get with one pair"        {Muxport_Get -c 1}                 "Invalid number of parameters in MPX_Get"
    "get with a lone word"     {Muxport_Get -c 1 -a}              "Invalid number of parameters in MPX_Get"
    "get: no option word"      {Muxport_Get c 1 -a 5}             "Invalid parameter in MPX_Get"
    "get: unknown letter"      {Muxport_Get -c 1 -x 5}            "Invalid parameter in MPX_Get"
    "get: no data option"      {Muxport_Get -c 1 -a 5 -d 3}       "Invalid parameter in MPX_Get"
    "get: dangling option"     {Muxport_Get -c 1 -a 5 -l}         "Invalid parameter value in MPX_Get"
    "get: no address"          {Muxport_Get -c 1 -l 2}            "Invalid parameter value in MPX_Get"
    "get: no chip"             {Muxport_Get -a 1 -p 2}            "Invalid parameter value in MPX_Get"
    "get: negative chip"       {Muxport_Get -c -1 -a 5}           "Invalid parameter value in MPX_Get"
    "get: negative address"    {Muxport_Get -c 1 -a -5}           "Invalid parameter value in MPX_Get"
    "get: chip beyond 8 bits"  {Muxport_Get -c 0x100 -a 5}        "Invalid parameter value in MPX_Get"
    "get: address beyond 16 bits" {Muxport_Get -c 1 -a 0x10000}   "Invalid parameter value in MPX_Get"
    "get: l 17"                {Muxport_Get -c 1 -a 5 -l 17}      "Invalid parameter value in MPX_Get"
    "get: p 17"                {Muxport_Get -c 1 -a 5 -p 17}      "Invalid parameter value in MPX_Get"
    "get: p negative"          {Muxport_Get -c 1 -a 5 -p -1}      "Invalid parameter value in MPX_Get"
    "set with two pairs"       {Muxport_Set -c 1 -a 5}            "Invalid number of parameters in MPX_Set"
    "set without data"         {Muxport_Set -c 1 -a 5 -l 2}       "No data in MPX_Set"
    "set: ranges before data"  {Muxport_Set -c 1 -a 5 -l 17}      "Invalid parameter value in MPX_Set"
    "set: unknown letter"      {Muxport_Set -c 1 -a 5 -q 1}       "Invalid parameter in MPX_Set"
} {
    check_error $what $script $message
}
expect_equal "refused commands reach no port" [llength [journal $sim edrapi]] $before
check "verbose without a level" {Muxport_Verbose} 0 0
check "verbose" {Muxport_Verbose 2 x} 0 0

# ---- port lines -------------------------------------------------------------------

devsim_folder verbose
lassign [mux_child {
    Muxport_Verbose 1
    puts [Muxport_Get -c 1 -a 5]
    Muxport_Verbose junk
    puts [Muxport_Get -c 1 -a 5]
}] out err
expect_equal "verbose: a line per port access, then none" [lrange $out end-2 end] {{GetTXACTIVE: TXACTIVE = 1} 0 0}
expect_equal "verbose: the request sent" [lrange $out 0 3] \
    {{SetTXACTIVE: write 0x81 to port 5} {SetData: write 0x0 to port 3} {SetData: write 0x10 to port 4} {SetDREADY: write 0x80 to port 5}}
foreach line {{SetDREADY: write 0x81 to port 5} {SetTXACTIVE: write 0x83 to port 5} {GetTXACTIVE: read 0x80 from port 2}
              {GetTXACTIVE: TXACTIVE = 0} {GetDREADY: read 0x80 from port 2} {GetDREADY: DREADY = 0}
              {GetDREADY: read 0x83 from port 2} {GetDREADY: DREADY = 1}
              {GetData: read 0x0 from port 0} {GetData: read 0x11 from port 1} {SetDACCEPT: write 0x3 to port 5}
              {SetDACCEPT: write 0x83 to port 5}} {
    if {$line ni $out} { fail "verbose: port line" "no {$line}" }
}

# Port 4 fails: the device takes only the low bytes and answers an unknown
# message (0xEE00 2 1), read without its high bytes.
devsim_folder porterrors {edrapi {
    fail read 1 -5
    fail write 4 -6
}}
lassign [mux_child { puts [Muxport_Test] }] out err
expect_equal "port errors: printed whatever the verbose word, the exchange goes on" \
    [lsort -unique $out] [lsort {{DioRead in SetData returned -5} {DioWrite in SetData returned -6}
                                 {TestMPX returned error=0x1} -2}]

finish
