# The Vmebridge package from tclsh on the simulated bridge library: loading,
# opening the bridge (V2718, else V1718), digitisers on optical links and
# the fall-back to the bridge, cycles and their status, block cycles, the
# bus state, rstVME, and refusals that reach no call of the library.
#
#   tclsh8.6 vmebridge_test.tcl

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set libfile [lib Vmebridge]

# Runs `script` in a new tclsh that has loaded the package; its output
# lines after the load's own line.
proc bridge_child {script} {
    set r [run_child "load [list $::libfile] Vmebridge\nputs ---\n$script"]
    set out [split [dict get $r out] \n]
    return [lrange $out [expr {[lsearch $out ---] + 1}] end]
}

# ---- loading and opening the bridge ------------------------------------------

set sim [devsim_folder load]
set r [run_child {
    load [lindex $argv 0] Vmebridge
    puts [package present Vmebridge]
    puts [lsort [info commands *VME]]
    puts [rstVME]
} $libfile]
expect_equal "load: release line, version, commands; rstVME on a fresh load prints nothing" [dict get $r out] \
    "CAENVME software release 2.0 (simulated)\n1.0\nrdVME rdblkVME rstVME stVME wtVME wtblkVME\n0"
expect_equal "load: no handle opened" [journal $sim caenvme] {}

expect_equal "V2718: first cycle opens it, later ones do not" [bridge_child {
    puts [rdVME]
    puts [rdVME -a 4]
}] {{CAENVME_Init connected to V2718} {CAENVME firmware release 1.1 (simulated bridge)} {0 0x0} {0 0x0}}
expect_equal "V2718: one init" [lsearch -all -inline [journal $sim caenvme] init*] \
    {{init type 1 link 0 board 0: handle 0 (bridge)}}

set sim [devsim_folder v1718 {caenvme {bridge v1718}}]
expect_list "V1718 after the V2718 fails" [bridge_child { puts [wtVME -a 8 -d 3] }] \
    {{CAENVME_Init returns code -2 for V2718} {CAENVME_Init connected to V1718}
     {CAENVME firmware release 1.1 (simulated bridge)} 0}
expect_equal "V1718: the inits" [lsearch -all -inline [journal $sim caenvme] init*] \
    {{init type 1 link 0 board 0: code -2} {init type 0 link 0 board 0: handle 0 (bridge)}}

set sim [devsim_folder nobridge {caenvme {bridge none}}]
set none {{CAENVME_Init returns code -2 for V2718} {CAENVME_Init returns code -2 for V1718}
          {CAENVME_Init cannot find an USB/PCI VME Bridge}}
expect_equal "no bridge: each command tries again and fails bare" [bridge_child {
    set ::errorCode NONE
    puts "[catch rdVME r] {$r} $::errorCode"
    puts "[catch stVME r] {$r} $::errorCode"
}] [list {*}$none "1 {} NONE" {*}$none "1 {} NONE"]
expect_equal "no bridge: no cycle" [lsearch -all -inline -not [journal $sim caenvme] init*] {}

# ---- optical links -------------------------------------------------------------

set sim [devsim_folder links {caenvme {board 2 3}}]
expect_list "link 2 board 3" [bridge_child {
    puts [wtVME -a 0x80230010 -d 0x1234 -w 16]
    puts [rdVME -a 0x80230010 -w 16]
    puts [rdVME -a 0x00000010 -w 16]
    puts [rdVME -a 0x80210010 -w 16]
    puts [rdVME -a 0x85210010 -w 16]
    puts [rstVME]
    puts [rdVME -a 0x80230010 -w 16]
}] {{Looking for CAEN V1724 optical link} {CAENVME_Init link 2 board 3 connected to V1724}
    {CAENVME_BoardFWRelease returns code 0} {CAENVME firmware release 0.9 (simulated digitiser)} 0
    {0 0x1234}
    {CAENVME_Init connected to V2718} {CAENVME firmware release 1.1 (simulated bridge)} {0 0x0}
    {Looking for CAEN V1724 optical link} {CAENVME_Init link 2 board 1 returns code -2 for V1724} {0 0x0}
    {Looking for CAEN V1724 optical link} {CAENVME_Init link 2 board 1 returns code -2 for V1724} {0 0x0}
    {CAENVME disconnected from V1718/V2718} {CAENVME link 2 board 3 disconnected from V1724} 0
    {Looking for CAEN V1724 optical link} {CAENVME_Init link 2 board 3 connected to V1724}
    {CAENVME_BoardFWRelease returns code 0} {CAENVME firmware release 0.9 (simulated digitiser)} {0 0x1234}}
expect_equal "link 2 board 3: where the cycles went" [lsearch -all -inline -regexp [journal $sim caenvme] {^(read|write|end)}] \
    [list "write link 2 board 3 0x10 am 0x9 width 2 0x1234: 0" \
         "read link 2 board 3 0x10 am 0x9 width 2: 0 0x1234" \
         "read bridge 0x10 am 0x9 width 2: 0 0x0" \
         "read bridge 0x10 am 0x9 width 2: 0 0x0" \
         "read bridge 0x5000010 am 0x9 width 2: 0 0x0" \
         "end handle 1" "end handle 0" \
         "read link 2 board 3 0x10 am 0x9 width 2: 0 0x1234"]

# ---- cycles in one interpreter --------------------------------------------------

set sim [devsim_folder cycles {caenvme {
    board 1 0
    fail bridge 0x20 -1
    fail bridge 0x208 -1
}}]
load $libfile Vmebridge
foreach {what script answer} {
    "8-bit write of 0x180"           {wtVME -a 0x40 -d 0x180 -w 8}             0
    "8-bit read of 0x80"             {rdVME -a 0x40 -w 8}                      "0 0x80"
    "32-bit write"                   {wtVME -a 0x100 -d 0xdeadbeef}            0
    "32-bit read, default modifier"  {rdVME -a 0x100}                          "0 0xdeadbeef"
    "A24 is another address space"   {rdVME -a 0x100 -m 0x39}                  "0 0x0"
    "a failing cycle answers its code" {rdVME -a 0x20}                         "-1 0x0"
    "... and so does a write"        {wtVME -a 0x20 -d 1}                      -1
    "block write: first word, zeros" {wtblkVME -a 0x200 -d 0xabcd -l 2 -w 16}  0
    "block read, default 0x0B"       {rdblkVME -a 0x200 -l 4 -w 16}            "0 0xabcd 0x0 0x0 0x0"
    "block and single cycles meet"   {rdVME -a 0x200 -w 16}                    "0 0xabcd"
    "block read stops at a failure"  {rdblkVME -a 0x200 -l 8}                  "-1 0xabcd 0x0"
    "block read of 1024 words"       {llength [rdblkVME -a 0x1000 -l 1024]}    1025
    "block cycles on a link board"   {wtblkVME -a 0x8010fff8 -d 9 -l 2}        0
    "... up to its end"              {rdblkVME -a 0x8010fff8 -l 4}             "-1 0x9 0x0"
    "bus state after a cycle"        {wtVME -a 0x44 -d 0x77 -w 16 -m 0x39; stVME} "0 Vmebridge 2 0x44 0x77 0x39"
} {
    check $what $script 0 $answer
}
set before [llength [journal $sim caenvme]]
foreach {what script} {
    "link 4"                     {rdVME -a 0x80400000}
    "link 15"                    {wtVME -a 0x80f00000 -d 1}
    "width 24"                   {rdVME -w 24}
    "block length 0"             {rdblkVME -l 0}
    "block length 1025"          {rdblkVME -l 1025}
    "write without data"         {wtVME -a 0x100}
    "block write without data"   {wtblkVME -a 0x100 -l 3}
    "option without its value"   {rdVME -w}
} {
    check_bare_error $what $script
}
expect_equal "refusals reach no call of the library" [llength [journal $sim caenvme]] $before
check "rstVME" {rstVME} 0 0
expect_equal "rstVME ends both handles" [lrange [journal $sim caenvme] end-1 end] {{end handle 0} {end handle 1}}

finish
