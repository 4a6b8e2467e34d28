# The Eventset package from tclsh: raising a named event that another
# process waits on (execwatch, driven through Varlink as a front-end does),
# and the failures of unknown names.
#
#   tclsh8.6 eventset_test.tcl     (inside tests/support/isolate: /dev/shm)

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set libfile [lib Eventset]

check_load Eventset $libfile "" SetEvent "" SetEvent
load $libfile Eventset
load [lib Varlink] Varlink

# Unknown names: the error line on standard output, TCL_ERROR, no result
# and no message.
set r [run_child {
    load [lindex $argv 0] Eventset
    foreach script {{SetEvent NoSuchEvent} {SetEvent} {SetEvent a b}} {
        set ::errorCode NONE
        puts "[catch $script r] {$r} $::errorCode"
    }
} $libfile]
expect_equal "unknown names" [dict get $r out] \
    "Error 2 - no object of that name\n1 {} NONE\nError 87 - invalid parameter\n1 {} NONE\n1 {} NONE"

# ---- execwatch --------------------------------------------------------------------

set out [file join $::tmpdir execwatch.out]
proc out {} { set f [open $::out]; set t [read $f]; close $f; return $t }
proc wait_for {what condition} {
    for {set i 0} {$i < 1000} {incr i} {
        if {[uplevel 1 [list expr $condition]]} { return 1 }
        after 10
    }
    fail $what "not reached"
    return 0
}
proc int_var {name} { lindex [NetVarreadNetInt $name] 1 }

# execwatch's commands run a shell: a sanitizer runtime preloaded into this
# tclsh is kept from them.
set watch [exec env -u LD_PRELOAD [file join $env(PLOSK_BIN) execwatch] > $out 2>@stderr &]
wait_for "execwatch ready" {[string first "ready for work" [out]] >= 0}
expect_equal "PID_Executive" [NetVarreadNetInt PID_Executive] "0 $watch"
expect_equal "Executive_State" [NetVarreadNetInt Executive_State] "0 1"

set ok [file join $::tmpdir ew_ok]
check "parameter" {NetVarassignNetString Executive_Parameter "touch $ok"} 0 0
check "action" {NetVarassignNetInt Executive_Action 1} 0 0
check "raise USR1" {SetEvent Sig${watch}_USR1} 0 ""
wait_for "command run" {[file exists $ok]}
wait_for "action cleared" {[int_var Executive_Action] == 0}

NetVarassignNetInt Executive_Action 3
SetEvent Sig${watch}_USR1
wait_for "undefined action" {[string first "Undefined action requested SIGUSR1 (3)\n" [out]] >= 0}
wait_for "action 3 cleared" {[int_var Executive_Action] == 0}
SetEvent Sig${watch}_USR2
wait_for "USR2" {[string first "Unexpected signal received (3)\n" [out]] >= 0}

catch {exec [file join $env(PLOSK_BIN) execwatch]} second
expect_equal "second copy" $second "\nExecutive Program Release 1\nExecutive memory object already exists - is another copy of the program already running?\nchild process exited abnormally"
expect_equal "second copy's exit" [lrange $::errorCode 0 0] CHILDSTATUS
expect_equal "second copy's status" [lindex $::errorCode 2] 1

exec kill $watch
wait_for "events gone" {[catch {SetEvent Sig${watch}_USR1}]}

finish
