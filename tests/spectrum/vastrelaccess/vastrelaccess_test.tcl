# The VastrelAccess package seen from tclsh: loading, the commands and their
# usage texts, spectra created, written, read and deleted, and the count
# objects of port 0 in /dev/shm.  Runs in a private /dev/shm (isolate).
#
#   tclsh8.6 vastrelaccess_test.tcl   (PLOSK_LIB: where libVastrelAccess.so is)

set lib [file join $env(PLOSK_LIB) libVastrelAccess.so]
set failures 0

proc fail {what detail} {
    global failures
    incr failures
    puts "FAIL: $what: $detail"
}

# Runs a script; its return code and result must be as expected.
proc check {what script code expected} {
    set rc [catch {uplevel 1 $script} result]
    if {$rc != $code || $result ne $expected} {
        fail $what "code $rc, result {$result}; expected code $code, {$expected}"
    }
}

proc count_object {name} { file exists /dev/shm/$name.0 }

# Decoder of the run-length stream, written from its format: byte 0 the
# marker M; b literal; M n (n <= 2) n+1 copies of M; M n s; M h l s.
proc rle_decode {data} {
    binary scan $data cu* in
    set m [lindex $in 0]
    set out {}
    set i 1
    set len [llength $in]
    while {$i < $len} {
        set b [lindex $in $i]; incr i
        if {$b != $m} { lappend out $b; continue }
        set n [lindex $in $i]; incr i
        if {$n <= 2} {
            lappend out {*}[lrepeat [expr {$n + 1}] $m]
            continue
        }
        if {$n & 0x80} {
            set n [expr {(($n & 0x7F) << 8) + [lindex $in $i]}]; incr i
        }
        set s [lindex $in $i]; incr i
        lappend out {*}[lrepeat [expr {$n + 1}] $s]
    }
    return [binary format cu* $out]
}

proc b64 {list} { binary decode base64 [lindex $list 0] }

# Runs a Tcl script in another process: its output.
proc run_tclsh {script args} {
    set file [file join /tmp vastrelaccess_child[pid].tcl]
    set f [open $file w]
    puts $f $script
    close $f
    set rc [catch {exec tclsh8.6 $file {*}$args 2>@1} out]
    file delete $file
    return $out
}

# ---- a process that loads the package releases its objects when it exits --

set child {
    load [lindex $argv 0]
    ::Spectrum::New1D gone 0 16
    puts [file exists /dev/shm/gone.0]
}
set out [run_tclsh $child $lib]
if {$out ne "1"} { fail "child creates a count object" $out }
if {[count_object gone] || [llength [glob -nocomplain /dev/shm/netvar.Vastrel*]]} {
    fail "objects left after the child exited" [glob -nocomplain /dev/shm/*]
}

# ---- loading ---------------------------------------------------------------

check "load" {load $lib} 0 ""
check "package present" {package present VastrelAccess} 0 1.0
set expected {Compressions Debug Delete Endianness Error Logging New1D New2D Read1D
    Read1DR Read1DText Read2D Read2DText Write1D Write2D Zero}
set have {}
foreach c [lsort [info commands ::Spectrum::*]] { lappend have [namespace tail $c] }
if {$have ne [lsort $expected]} { fail "the sixteen commands" $have }

# A second process on the same port is refused while this one owns it.
set second {
    if {[catch {load [lindex $argv 0]} e]} { puts "refused: $e" } else { puts loaded }
}
set out [run_tclsh $second $lib]
if {![string match "*refused: *owned by another live process*" $out]} {
    fail "second owner of port 0" $out
}

# ---- usage texts -------------------------------------------------------------

foreach {words message} {
    {Debug 1 2}              {Debug ?flags?}
    {Logging 1 2}            {Logging ?value?}
    {New1D s 0}              {New1D name base range [type]}
    {New1D s 0 1 5 6}        {New1D name base range [type]}
    {New2D s 0 1 0}          {New2D name base1 range1 base2 range2 [type]}
    {Delete}                 {Delete name}
    {Zero a b}               {Zero name}
    {Endianness}             {Endianness name}
    {Read1DR s 0}            {Read1DR name base range [compression] [type]}
    {Read1D s 0 1 1 5 6}     {Read1D name base range [compression] [type]}
    {Read1DText s}           {Read1DText name base range [compression] [type]}
    {Read2D s 0 1 0 1 2}     {Read2D name base1 range1 base2 range2 [compression1 compression2] [type]}
    {Read2DText s 0 1 0}     {Read2DText name base1 range1 base2 range2 [compression1 compression2] [type]}
    {Write1D s 0 1 x 5}      {Write1D name base range counts type endian}
    {Write2D s 0 1 0 1 x 5}  {Write2D name base1 range1 base2 range2 counts type endian}
    {Compressions 1}         {Compressions compression1 compression2}
    {Error}                  {Error error_number}
} {
    set cmd ::Spectrum::[lindex $words 0]
    check "usage of $words" [list $cmd {*}[lrange $words 1 end]] 1 \
        "wrong # args: should be \"$message\""
}

# ---- switches and status texts ---------------------------------------------

check "Debug fresh" {::Spectrum::Debug} 0 0
check "Debug set" {::Spectrum::Debug 0x80} 0 ""
check "Debug now" {::Spectrum::Debug} 0 128
check "Debug off" {::Spectrum::Debug 0} 0 ""
check "Logging fresh" {::Spectrum::Logging} 0 0
check "Logging on" {::Spectrum::Logging 5} 0 ""
check "Logging now" {::Spectrum::Logging} 0 1
check "Logging off" {::Spectrum::Logging 0} 0 ""
check "Debug bad word" {::Spectrum::Debug x} 1 {expected integer but got "x"}

foreach {status text} {
    0x30004 {Pathname invalid}
    0x30005 {Parameter invalid}
    65539   {QX name or pattern too long}
    0x10003 {QX name or pattern too long}
    0x10002 {QX no suitable resource claimed }
    0x1001C {QX no reply from ping attempt}
    0x1001D {QX unspecified error}
    0x20001 {Unspecified error}
} {
    check "Error $status" [list ::Spectrum::Error $status] 0 [list $text]
}

# ---- 1-D spectra -------------------------------------------------------------

check "unknown spectrum" {::Spectrum::Read1D nosuch 0 10} 1 0x30004
check "New2D bad word" {::Spectrum::New2D s 0 64 x 64} 1 {expected integer but got "x"}
check "nothing made by the bad New2D" {::Spectrum::Delete s} 1 0x30004
if {[count_object s]} { fail "count object of the refused New2D" [glob /dev/shm/*] }

check "New1D" {::Spectrum::New1D s 0 10} 0 ""
if {![count_object s]} { fail "count object while s exists" [glob -nocomplain /dev/shm/*] }
check "Endianness" {::Spectrum::Endianness s} 0 0
set values {5 -3 100000 0 7 8 -2147483648 2147483647 1 42}
set counts [binary format i* $values]
check "Write1D" {::Spectrum::Write1D s 0 10 $counts 5 0} 0 ""
check "Read1DText" {::Spectrum::Read1DText s 0 10} 0 $values
binary scan [b64 [::Spectrum::Read1D s 0 10]] i* back
if {$back ne $values} { fail "Read1D bytes" $back }
set coded [b64 [::Spectrum::Read1DR s 0 10]]
if {[rle_decode $coded] ne $counts} { fail "Read1DR decodes to the counts" [string length $coded] }
check "Read1DText window" {::Spectrum::Read1DText s 3 4} 0 {0 7 8 -2147483648}
check "Read1DText type 2" {::Spectrum::Read1DText s 0 3 1 2} 0 {5 65533 34464}
check "Read1D outside" {::Spectrum::Read1D s 5 10} 1 0x30005
check "written spectrum not replaced" {::Spectrum::New1D s 0 10} 1 0x30004

# Down-sampling: each cell is the largest count of its block; the setting
# stays for later reads, which return only the cells they produced.
set r [::Spectrum::Read1D s 0 10 3]
if {[string length [lindex $r 0]] != 16} { fail "3 cells in 16 base64 characters" $r }
binary scan [b64 $r] i* back
if {$back ne {100000 8 2147483647}} { fail "down-sampled cells" $back }
check "default compression kept" {::Spectrum::Read1DText s 0 10} 0 {100000 8 2147483647}
binary scan [b64 [::Spectrum::Read1D s 0 10]] i* back
if {$back ne {100000 8 2147483647}} { fail "Read1D with the kept compression" $back }
check "compression 0 reads one for one" {::Spectrum::Read1DText s 0 10 0} 0 $values
check "compression above the range" {::Spectrum::Read1D s 0 2 3} 1 0x30005

check "Zero" {::Spectrum::Zero s} 0 ""
check "zeroed" {::Spectrum::Read1DText s 0 10 1} 0 {0 0 0 0 0 0 0 0 0 0}
check "zeroed after a write, still not replaced" {::Spectrum::New1D s 0 4} 1 0x30004
check "Delete" {::Spectrum::Delete s} 0 ""
if {[count_object s]} { fail "count object after Delete" [glob /dev/shm/*] }
check "deleted" {::Spectrum::Zero s} 1 0x30004

# New1D's type defaults to 5 also after a failed read that named type 6.
check "failed read of type 6" {::Spectrum::Read1D nosuch 0 1 1 6} 1 0x30004
::Spectrum::New1D d 0 2
check "type 5 by default" {::Spectrum::Write1D d 0 2 [binary format i2 {-1 3}] 5 0} 0 ""
check "reads as signed 32-bit" {::Spectrum::Read1DText d 0 2 1 5} 0 {-1 3}
::Spectrum::Delete d

# Zeroing is no modification: a spectrum never written is made afresh.
::Spectrum::New1D z 0 3
check "Zero unwritten" {::Spectrum::Zero z} 0 ""
check "unwritten spectrum replaced" {::Spectrum::New1D z 0 5} 0 ""
check "replaced range" {::Spectrum::Read1DText z 0 5} 0 {0 0 0 0 0}
::Spectrum::Delete z

# ---- byte order and the written Tcl value -----------------------------------

::Spectrum::New1D h 0 2 2
set big [binary format S2 {258 -2}]
set kept $big
check "Write1D endian 7 (other order)" {::Spectrum::Write1D h 0 2 $big 2 7} 0 ""
check "values of the other order" {::Spectrum::Read1DText h 0 2 1 3} 0 {258 -2}
if {$big ne $kept} { fail "Tcl value unchanged by the write" [binary encode hex $big] }
check "Write1D endian 0 (host order)" {::Spectrum::Write1D h 0 2 [binary format s2 {7 -9}] 2 0} 0 ""
check "values of host order" {::Spectrum::Read1DText h 0 2 1 3} 0 {7 -9}
check "short counts refused" {::Spectrum::Write1D h 0 2 [binary format s 1] 2 0} 1 0x30005
check "counts unchanged by the refusal" {::Spectrum::Read1DText h 0 2 1 3} 0 {7 -9}
::Spectrum::Delete h

# ---- number texts and base64 padding ----------------------------------------

::Spectrum::New1D f 0 2 6
::Spectrum::Write1D f 0 2 [binary format f2 {1.5 1234567}] 6 0
check "float text" {::Spectrum::Read1DText f 0 2 1 6} 0 {1.5 1.23457e+06}
::Spectrum::New1D c 0 2 1
::Spectrum::Write1D c 0 2 [binary format c2 {-1 65}] 1 0
check "8-bit signed text" {::Spectrum::Read1DText c 0 1 1 1} 0 -1
check "one byte in base64" {::Spectrum::Read1D c 0 1 1 1} 0 /w==
check "two bytes in base64" {::Spectrum::Read1D c 0 2 1 1} 0 /0E=
::Spectrum::New1D u 0 1 4
::Spectrum::Write1D u 0 1 [binary format i -1] 4 0
check "32-bit unsigned text" {::Spectrum::Read1DText u 0 1 1 4} 0 4294967295
foreach n {f c u} { ::Spectrum::Delete $n }

# ---- names --------------------------------------------------------------------

check "name of 128 characters" {::Spectrum::New1D [string repeat n 128] 0 1} 1 0x30004
check "name beyond the list's 31 characters" {::Spectrum::New1D [string repeat n 32] 0 1} 1 0x30004
check "name of 31 characters" {::Spectrum::New1D [string repeat n 31] 0 1} 0 ""
::Spectrum::Delete [string repeat n 31]

# ---- windows and types that cannot be had ----------------------------------

::Spectrum::New1D r 0 4
foreach {what script} {
    "negative range read"     {::Spectrum::Read1D r 0 -4}
    "negative range write"    {::Spectrum::Write1D r 0 -1 abcd 5 0}
    "base outside"            {::Spectrum::Read1DText r 4 1}
    "huge 2-D read"           {::Spectrum::Read2D r 0 100000 0 100000}
    "read type 9"             {::Spectrum::Read1DText r 0 4 1 9}
    "write type 9"            {::Spectrum::Write1D r 0 1 abcd 9 0}
    "spectrum of type 9"      {::Spectrum::New1D t9 0 4 9}
    "spectrum beyond 2 GiB"   {::Spectrum::New1D big 0 2000000000}
} {
    check $what $script 1 0x30005
}
if {[count_object t9] || [count_object big]} { fail "objects of refused spectra" [glob /dev/shm/*] }
check "r unchanged" {::Spectrum::Read1DText r 0 4 1} 0 {0 0 0 0}
::Spectrum::Delete r

# ---- run-length coded reads of a peaked spectrum -----------------------------

set peak {}
for {set i 0} {$i < 2000} {incr i} {
    lappend peak [expr {$i > 900 && $i < 1100 ? int(50000 * exp(-1.0 * (($i - 1000) / 30.0) ** 2)) : 0}]
}
::Spectrum::New1D g 0 2000
::Spectrum::Write1D g 0 2000 [binary format i* $peak] 5 0
set raw [b64 [::Spectrum::Read1D g 0 2000 1]]
set coded [b64 [::Spectrum::Read1DR g 0 2000 1]]
if {[rle_decode $coded] ne $raw} { fail "Read1DR of the peak" "[string length $coded] bytes" }
if {[string length $coded] >= [string length $raw] / 4} {
    fail "runs of zeros coded short" "[string length $coded] of [string length $raw]"
}
binary scan $raw i* back
if {$back ne $peak} { fail "peak read back" [lrange $back 990 1010] }
::Spectrum::Delete g

# ---- 2-D spectra ---------------------------------------------------------------

check "New2D" {::Spectrum::New2D m 0 4 10 3} 0 ""
set cells {}
for {set i 0} {$i < 12} {incr i} { lappend cells [expr {$i * $i}] }
check "Write2D" {::Spectrum::Write2D m 0 4 10 3 [binary format i* $cells] 5 0} 0 ""
check "Read2DText, dimension 2 fastest" {::Spectrum::Read2DText m 0 4 10 3 1 1} 0 $cells
check "Read2DText window" {::Spectrum::Read2DText m 1 2 11 2 1 1} 0 {16 25 49 64}
binary scan [b64 [::Spectrum::Read2D m 0 4 10 3 1 1]] i* back
if {$back ne $cells} { fail "Read2D bytes" $back }
# 2 x 2 blocks of the 4 x 3 matrix: (4/2) x (3/2) = 2 cells.
check "Read2DText down-sampled" {::Spectrum::Read2DText m 0 4 10 3 2 2} 0 {16 100}
check "Compressions" {::Spectrum::Compressions 0 3} 0 ""
check "Read2DText with the default" {::Spectrum::Read2DText m 0 4 10 3} 0 {4 25 64 121}
check "compression beyond one extent" {::Spectrum::Read2D m 0 4 10 3 1 4} 0 {{}}
check "2-D type word after the compressions" {::Spectrum::Read2DText m 0 1 10 3 1 1 6} 0 {0 1 4}
check "Zero 2-D" {::Spectrum::Zero m} 0 ""
check "2-D zeroed" {::Spectrum::Read2DText m 0 2 10 2 1 1} 0 {0 0 0 0}
check "Delete 2-D" {::Spectrum::Delete m} 0 ""
set left {}
foreach f [glob -nocomplain -tails -directory /dev/shm *.0] {
    if {![string match netvar.* $f]} { lappend left $f }
}
if {[llength $left]} { fail "count objects after the deletes" $left }

if {$failures} {
    puts "$failures failure(s)"
    exit 1
}
puts "all passed"
