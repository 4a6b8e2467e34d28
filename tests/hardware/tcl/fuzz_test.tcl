# The three TCP packages against a module that answers every frame with
# random bytes and lengths (fakemodule --random): tclsh survives, and every
# command either succeeds with a well-formed answer or fails with its
# "returned" message.
#
#   tclsh8.6 fuzz_test.tcl

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set env(XPORT_WAIT_DIVISOR) 20
load [lib Netserial]
load [lib Biasbox]
load [lib VKNIAccess]
set rounds 150
array set outcomes {0 0 1 0}

proc judge {what script ok_check message} {
    set rc [catch {uplevel 1 $script} result]
    incr ::outcomes($rc)
    if {$rc == 0} {
        if {![apply $ok_check $result]} { fail "$what: answer" $result }
    } elseif {$result ne "" || $::errorCode ne [list $message]} {
        fail "$what: failure" "result {$result}, errorCode {$::errorCode}"
    }
}

# A reply is its length header and exactly the payload it announces.
proc netserial_reply {r} {
    if {[llength $r] < 4} { return 0 }
    foreach b $r { if {![regexp {^0x[0-9a-f]{1,2}$} $b]} { return 0 } }
    set n [expr {([lindex $r 1] << 16) | ([lindex $r 2] << 8) | [lindex $r 3]}]
    expr {$n <= 1024 && [llength $r] == $n + 4}
}

foreach seed {1 2 3} {
    set fake [start_fake ns$seed --random $seed --random-keep]
    Netserial_Configure -n 127.0.0.1 -p [dict get $fake port] -t 2000
    catch Netserial_Init
    for {set i 0} {$i < $rounds} {incr i} {
        judge "netserial get $seed/$i" {Netserial_Get 0x40 $i 0 0 0 0 0 0} {r {netserial_reply $r}} "Xport_Get returned 0x1"
        judge "netserial write $seed/$i" {Netserial_Write 0x20 {*}[lrepeat [expr {$i % 40 + 1}] 7]} {r {netserial_reply $r}} \
            "Xport_Write returned 0x1"
    }
    stop_fake $fake

    set fake [start_fake bb$seed --random $seed]
    Biasbox_Configure -n 127.0.0.1 -p [dict get $fake port]
    catch Biasbox_Init
    for {set i 0} {$i < $rounds} {incr i} {
        judge "biasbox status $seed/$i" Biasbox_Status {r {expr {[llength $r] == 198}}} "Biasbox_Status returned 0x1"
        judge "biasbox retrieve $seed/$i" Biasbox_Retrieve {r {expr {$r eq "0"}}} "Biasbox_Retrieve returned 0x1"
        set g [Biasbox_Gain -i [expr {$i % 32}]]
        set relay [Biasbox_Relay -i [expr {$i % 32}]]
        if {$g % 257 != 0 || $g > 65535 || $relay ni {0 1 2}} { fail "biasbox table $seed/$i" "$g $relay" }
        judge "biasbox apply $seed/$i" Biasbox_Apply {r {expr {$r eq "0"}}} "Biasbox_Apply returned 0x1"
    }
    stop_fake $fake

    set fake [start_fake vk$seed --random $seed]
    VKNIAccess_Configure -n 127.0.0.1 -p [dict get $fake port]
    catch VKNIAccess_Init
    for {set i 0} {$i < $rounds} {incr i} {
        judge "vkni version $seed/$i" VKNIAccess_Version {r {expr {[string is integer -strict $r] && $r >= 0 && $r <= 255}}} \
            "VKNI_Version returned 0x1"
        judge "vkni write $seed/$i" {VKNIAccess_WriteControl $i} {r {expr {$r eq "0"}}} "VKNI_WriteControl returned 0x1"
    }
    stop_fake $fake
}

puts "answers: $outcomes(0), failures: $outcomes(1)"
if {$outcomes(0) < 100 || $outcomes(1) < 100} { fail "the random module tried both paths" [array get outcomes] }
finish
