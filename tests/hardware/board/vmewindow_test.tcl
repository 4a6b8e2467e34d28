# The Vmewindow package from tclsh on simulated master windows: the windows
# mapped at load, single cycles through the window an address modifier
# selects, the option rule of the VME packages, refusals without a message,
# the block commands that make no cycle, and loads that fail.
#
#   tclsh8.6 vmewindow_test.tcl

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set libfile [lib Vmewindow]

# ---- loading ---------------------------------------------------------------

set sim [devsim_folder load]
set r [run_child {
    load [lindex $argv 0] Vmewindow
    puts [package present Vmewindow]
    puts [lsort [info commands *VME]]
} $libfile]
set lines [split [dict get $r out] \n]
foreach {i window size} {0 A32 0x5800000 1 A24 0x1000000 2 A16 0x10000} {
    expect_match "load: $window window line" \
        "Mapped VME $window address 0x0 to virtual address 0x* for $size bytes" [lindex $lines $i]
}
expect_equal "load: version and commands" [lrange $lines 3 end] {1.0 {rdVME rdblkVME stVME wtVME wtblkVME}}
expect_equal "load: windows made with their modifiers and widths" [lsearch -all -inline [journal $sim libvme] create*] \
    [list {create 0x0 am 0x9 size 0x5800000 flags 0x20} {create 0x0 am 0x39 size 0x1000000 flags 0x20} \
         {create 0x0 am 0x29 size 0x10000 flags 0x10}]

foreach {what scenario message mapped} {
    "no bus"        {fail init}        "Error in vme_init: No such device"                       0
    "no A24 window" {fail create 0x39} "Error in vme_master_window_create for A24: Cannot allocate memory" 1
    "no A16 map"    {fail map 0x29}    "Error in vme_master_window_map for A16: Cannot allocate memory"    2
} {
    devsim_folder failing [dict create libvme $scenario]
    set r [run_child {
        puts "load [catch {load [lindex $argv 0] Vmewindow} m] {$m}"
        puts [catch {package present Vmewindow}]
    } $libfile]
    set out [split [dict get $r out] \n]
    expect_equal "$what: the load fails, nothing provided" [lrange $out end-1 end] {{load 1 {}} 1}
    expect_equal "$what: windows mapped before" [llength [lsearch -all $out Mapped*]] $mapped
    expect_equal "$what: the reason" [string trim [dict get $r err]] $message
}

devsim_folder main
check "load" {load $libfile Vmewindow} 0 ""

# ---- cycles ------------------------------------------------------------------

foreach {what script answer} {
    "A24 write"                       {wtVME -a 0x100 -d 0x1234 -w 16 -m 0x39}   0
    "A24 read"                        {rdVME -a 0x100 -w 16 -m 0x39}             "0 0x1234"
    "A24 is its own window"           {rdVME -a 0x100 -w 16}                     "0 0x0"
    "A24 by modifier 0x3D"            {rdVME -a 0x100 -w 16 -m 0x3D}             "0 0x1234"
    "A32 32-bit write, default 0x09"  {wtVME -a 0x10 -d 0xdeadbeef}              0
    "A32 by modifier 0x0E"            {rdVME -a 0x10 -m 0x0E}                    "0 0xdeadbeef"
    "A32 low byte"                    {rdVME -a 0x10 -w 8}                       "0 0xef"
    "A32 16 bits at an odd address"   {rdVME -a 0x11 -w 16}                      "0 0xadbe"
    "8-bit write keeps the low bits"  {wtVME -a 0 -w 8 -d 0x180}                 0
    "8-bit 0x80 is not sign-extended" {rdVME -w 8}                               "0 0x80"
    "-w 16 alone: address 0, 0x09"    {rdVME -w 16}                              "0 0x80"
    "width truncated toward zero"     {rdVME -w 15}                              "0 0x80"
    "A16 write by 0x29"               {wtVME -a 0xfffe -d 0x55aa -w 16 -m 0x29}  0
    "A16 read by 0x2D"                {rdVME -a 0xfffe -w 16 -m 0x2D}            "0 0x55aa"
    "last A32 word"                   {wtVME -a 0x57ffffc -d 7}                  0
    "last A32 word read"              {rdVME -a 0x57ffffc}                       "0 0x7"
    "no window: all ones"             {rdVME -m 0x0B}                            "0 0xffffffff"
    "no window: all ones, 16 bits"    {rdVME -m 0x0B -w 16}                      "0 0xffff"
    "no window: write does nothing"   {wtVME -a 0x10 -d 0 -m 0x0B}               0
    "... so the A32 word stays"       {rdVME -a 0x10}                            "0 0xdeadbeef"
    "octal and hexadecimal values"    {rdVME -a 0400 -w 16 -m 071}               "0 0x1234"
    "words that are no option"        {rdVME junk -a 0x100 more -w 16 -m 0x39}   "0 0x1234"
    "unknown letter takes its value"  {rdVME -A 0x100 -w 16 -m 0x39}             "0 0x0"
    "a value without a number"        {rdVME -a 0x100 -w 16 -m 0x39 -m none}     "0 0x1234"
    "a later option wins"             {rdVME -a 0 -a 0x100 -w 16 -m 0x39}        "0 0x1234"
    "state"                           {stVME}                                    "0 mvme5500"
    "block read: no cycle"            {rdblkVME -a 0x100 -l 3 -m 0x39}           "-1 0x0 0x0 0x0"
    "block write: no cycle"           {wtblkVME -a 0x100 -d 5 -l 1024}           "-1"
    "... so memory stays"             {rdVME -a 0x100 -w 16 -m 0x39}             "0 0x1234"
} {
    check $what $script 0 $answer
}

# ---- refusals: TCL_ERROR with no message --------------------------------------

foreach {what script} {
    "width 24"                     {rdVME -w 24}
    "width 64"                     {rdVME -w 64}
    "width 7"                      {rdVME -w 7}
    "width negative"               {wtVME -w -8 -d 1}
    "block length 0"               {rdblkVME -l 0}
    "block length 1025"            {rdblkVME -l 1025}
    "block length negative"        {wtblkVME -l -1 -d 1}
    "block write without data"     {wtblkVME -l 2}
    "write without data"           {wtVME -a 0x100}
    "option without its value"     {rdVME -a}
    "past the A16 window"          {rdVME -a 0x10000 -m 0x29 -w 8}
    "across the A16 window's end"  {rdVME -a 0xffff -m 0x2D -w 16}
    "past the A24 window"          {wtVME -a 0x1000000 -m 0x39 -d 1}
    "across the A24 window's end"  {rdVME -a 0xfffffe -m 0x3A}
    "past the A32 window"          {rdVME -a 0x5800000}
    "far past the A32 window"      {wtVME -a 0xfffffffc -d 1}
} {
    check_bare_error $what $script
}
check "the refused write changed nothing" {rdVME -a 0xfffffffc -m 0x0B} 0 "0 0xffffffff"

finish
