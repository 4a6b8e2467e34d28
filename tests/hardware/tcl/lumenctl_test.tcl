# The Lumenctl package from tclsh against a stand-in for the laser DAQ
# driver (fakelaser): keywords and their answers, settings and their
# ranges, run requests and the codes posted to the driver, the control
# lock, either side coming first, and the fatal attach failure.
#
#   tclsh8.6 lumenctl_test.tcl     (inside tests/support/isolate: /dev/shm)

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set libfile [lib Lumenctl]
set fake_laser [file join $env(PLOSK_BIN) fakelaser]

check_load Lumenctl $libfile "" LaserControl "" LaserControl

# ---- without the shared objects the hosting process ends ---------------------

file mkdir /dev/shm/SHM_Statics
set r [run_child {load [lindex $argv 0] Lumenctl; LaserControl READ_DEBUG; puts "not reached"} $libfile]
expect_match "attach failure" "Error * - *\nCreateFileMapping failed * - This must be fixed - exiting.\nUSB-2527 Laser Data Acquisition Driver will now terminate.\nPlease press Enter to exit." [dict get $r out]
expect_equal "attach failure status" [dict get $r status] 16
file delete /dev/shm/SHM_Statics

# ---- the package first, the driver later ----------------------------------------

set record [file join $::tmpdir late.record]
set r [run_child {
    load [lindex $argv 0] Lumenctl
    # The second code replaces the first before any driver takes it; its
    # release fails and says so, and the command still succeeds.
    puts "[catch {LaserControl "STOP_DAQ_BOARD"} r] {$r}"
    puts "[catch {LaserControl "SET_DAC 7"} r] {$r}"
    set fake [open |[list [lindex $argv 1] --record [lindex $argv 2]] r+]
    puts [gets $fake]
    for {set i 0} {$i < 500 && ![file exists [lindex $argv 2]]} {incr i} { after 10 }
    puts $fake "peek 4 i32"; flush $fake; puts "sync objects [gets $fake]"
    puts $fake quit; flush $fake; close $fake
} $libfile $fake_laser $record]
expect_equal "package first" [dict get $r out] \
    "0 {}\nError 298 - the semaphore is at its largest count\n0 {}\nready\nsync objects 1"
expect_equal "package first: status" [dict get $r status] 0
expect_equal "the driver takes the latest code" [record_lines [dict create record $record]] {{command 3}}

# ---- the driver first -------------------------------------------------------------

set record [file join $::tmpdir laser.record]
set fake [open |[list $fake_laser --record $record 2>@stderr] r+]
fconfigure $fake -buffering line
expect_equal "fake ready" [gets $fake] ready
proc driver {line} { puts $::fake $line; gets $::fake }
set laser [dict create record $record]
proc posts {} { record_lines $::laser }

set env(LUMENCTL_WAIT_DIVISOR) 100
load $libfile Lumenctl

check "read_status in lower case" {LaserControl read_status} 0 " 0 0 0 0 0 0 0"
check "NUM_CHANS 32768" {LaserControl "NUM_CHANS 32768"} 0 ""

# Failures before the keyword runs leave the command as given; failures
# while it runs leave the answer so far (empty).
foreach {what text code} {
    "empty text"        ""                         ""
    "unknown keyword"   "bogus 1"                  "bogus 1"
    "blanks only"       "   "                      "   "
} {
    check_error $what {LaserControl $text} $code
}
set long "READ_DEBUG [string repeat { } 250]"
check_error "text beyond the working buffer" {LaserControl $long} $long
check_error "two words" {LaserControl READ_DEBUG 1} "READ_DEBUG 1"
check_error "no word" {LaserControl} ""

foreach text {
    "NUM_CHANS 1" "NUM_CHANS 32769" "NUM_CHANS" "READ_ENABLE_SCALER 5" "READ_ENABLE_SCALER 0"
    "READ_TDC_ADDBACK" "DAC_STEP 32768" "DAC_STEP -1" "DWELL_TIME 0" "DWELL_TIME 1000001"
    "SETTLE_TIME 100000" "DEBUG" "DEBUG abc" "ENABLE_SCALER 1" "TDC_ADDBACK 5 1" "RUN_REQUEST"
    "RUN_REQUEST RUN_BOGUS" "RUN_STATE RUN_STARTED" "CHANNEL -1" "DEBUG 0x100000000"
} {
    check_error "refused: $text" {LaserControl $text} ""
}
foreach {text read answer} {
    "DEBUG 0x10"          READ_DEBUG          " 16"
    "debug 010"           READ_DEBUG_STATUS   " 8"
    "DWELL_TIME 1000000"  READ_DWELL_TIME     " 1000000"
    "SETTLE_TIME 99999"   READ_SETTLE_TIME    " 99999"
    "RAMP_DAC 9"          READ_RAMP_DAC       " 9"
    "ENABLE_ADC 5"        READ_ENABLE_ADC     " 1"
    "ENABLE_SCALER 2 3"   "READ_ENABLE_SCALER 2" " 3"
    "TDC_ADDBACK 4 7"     "READ_TDC_ADDBACK 4" " 7"
} {
    check "set: $text" {LaserControl $text} 0 ""
    check "read: $read" {LaserControl $read} 0 $answer
}
expect_equal "scaler 2 at 148" [driver "peek 148 i32"] 3
expect_equal "TDC add-back 4 at 204" [driver "peek 204 i32"] 7
LaserControl "ENABLE_SCALER 2 0"
expect_equal "settings post nothing" [posts] {}

# The span follows step and channels only while it fits in 15 bits.
LaserControl "DAC_STEP 3"
LaserControl "NUM_CHANS 200"
check "span 597" {LaserControl READ_NEW_SETTINGS} 0 " 200 0 3 597 182.19 1000000 99999 9"
LaserControl "DAC_STEP 300"
LaserControl "NUM_CHANS 200"
check "span kept" {LaserControl READ_NEW_SETTINGS} 0 " 200 0 300 597 182.19 1000000 99999 9"
expect_equal "span at 122" [driver "peek 122 u16"] 597

# A start needs a scaler or the TDC.
check_error "start without scaler or TDC" {LaserControl "RUN_REQUEST RUN_START"} ""
check "still halted" {LaserControl READ_RUN_STATE} 0 " RUN_HALTED"
expect_equal "a refused start posts nothing" [posts] {}
LaserControl "ENABLE_TDC 1"
LaserControl "DWELL_TIME 10"
LaserControl "NUM_CHANS 2"
check "start" {LaserControl "RUN_REQUEST RUN_START"} 0 ""
check "going" {LaserControl READ_RUN_STATE} 0 " RUN_GOING"
check "request taken" {LaserControl READ_RUN_REQUEST} 0 " RUN_NO_REQUEST"
wait_record $laser "command 0"
expect_equal "code 0 at offset 8" [driver "peek 8 i32"] 0
expect_equal "one post" [driver count] 1

# DAC and channel are refused while going: nothing changes, nothing posted.
check_error "SET_DAC while going" {LaserControl "SET_DAC 5"} ""
check_error "CHANNEL while going" {LaserControl "CHANNEL 3"} ""
expect_equal "DAC unchanged" [driver "peek 306 u16"] 0
LaserControl STOP_DAQ_BOARD
wait_record $laser "command 5"
expect_equal "posts while going" [posts] {{command 0} {command 5}}
expect_equal "two posts" [driver count] 2

# Run requests: pause, resume, a pending stop at the end, stop now,
# forced states and wake-up.
foreach {text state request post} {
    "RUN_REQUEST RUN_PAUSE_NOW"    RUN_PAUSED RUN_NO_REQUEST   -
    "RUN_REQUEST RUN_PAUSE_NOW"    RUN_PAUSED RUN_NO_REQUEST   -
    "RUN_REQUEST RUN_RESUME"       RUN_GOING  RUN_NO_REQUEST   1
    "RUN_REQUEST RUN_RESUME"       RUN_GOING  RUN_NO_REQUEST   -
    "RUN_REQUEST RUN_START"        RUN_GOING  RUN_NO_REQUEST   -
    "RUN_REQUEST RUN_STOP_AT_END"  RUN_GOING  RUN_STOP_AT_END  -
    "RUN_REQUEST RUN_STOP_NOW"     RUN_HALTED RUN_NO_REQUEST   2
    "RUN_REQUEST RUN_STOP_NOW"     RUN_HALTED RUN_NO_REQUEST   -
    "RUN_REQUEST RUN_PAUSE_AT_END" RUN_HALTED RUN_PAUSE_AT_END -
    "RUN_REQUEST RUN_NO_REQUEST"   RUN_HALTED RUN_NO_REQUEST   -
    "RUN_STATE RUN_PAUSED"         RUN_PAUSED RUN_NO_REQUEST   4
    "RUN_REQUEST RUN_WAKE_UP"      RUN_PAUSED RUN_NO_REQUEST   4
    "run_state run_halted"         RUN_HALTED RUN_NO_REQUEST   4
} {
    set before [llength [posts]]
    set seen [llength [lsearch -all [posts] "command $post"]]
    check $text {LaserControl $text} 0 ""
    check "$text: state" {LaserControl READ_RUN_STATE} 0 " $state"
    check "$text: request" {LaserControl READ_RUN_REQUEST} 0 " $request"
    if {$post ne "-"} {
        wait_record $laser "command $post" [expr {$seen + 1}]
        expect_equal "$text: posted" [lindex [posts] end] "command $post"
        incr before
    }
    expect_equal "$text: posts" [llength [posts]] $before
}
proc pokes {fields} {
    foreach {offset type value} $fields { driver "poke $offset $type $value" }
}
pokes {100 i32 7  92 i32 55}
check "unknown state" {LaserControl READ_RUN_STATE} 0 " Unknown Run State"
check "unknown request" {LaserControl READ_RUN_REQUEST} 0 " Unknown Run Request"
pokes {100 i32 0  92 i32 0}

# While halted: the channel sets the DAC to the active step times the
# channel, at most the DAC maximum (the product is not cut to 16 bits
# first); SET_DAC keeps 16 bits.
pokes {310 u16 1000  312 u16 30000}
# A posting command, and the driver taking its code.
proc posting {what text code} {
    set n [llength [lsearch -all [posts] "command $code"]]
    check $what {LaserControl $text} 0 ""
    wait_record $::laser "command $code" [expr {$n + 1}]
}
posting "channel 20" "CHANNEL 20" 3
check "DAC 20000" {LaserControl READ_DAC} 0 " 20000"
posting "channel 66" "CHANNEL 66" 3
check "DAC at its maximum" {LaserControl READ_DAC} 0 " 30000"
check "channel read" {LaserControl READ_CHANNEL} 0 " 66"
expect_equal "channel request at 68" [driver "peek 68 i32"] 66
expect_equal "previous DAC at 304" [driver "peek 304 u16"] 20000
posting "SET_DAC 0x10005" "SET_DAC 0x10005" 3
check "DAC 5" {LaserControl READ_DAC} 0 " 5"
posting "SET_DAC 40000" "SET_DAC 40000" 3
check "status with a negative figure" {LaserControl READ_STATUS} 0 " 0 0 66 -7792.97 40000 0 0"

pokes {76 i32 11  80 i32 12  84 i32 13  316 f32 1.5  88 i32 2}
check "active settings" {LaserControl READ_ACTIVE_SETTINGS} 0 " 11 0 1000 30000 1.5 12 13 9"
check "scans" {LaserControl READ_SCANS} 0 " 2"

posting "negative start edge" "START_EDGE -1" 6
check "read edge -1" {LaserControl READ_START_EDGE} 0 " -1"
posting "positive start edge" "START_EDGE 1" 6
check "read edge 1" {LaserControl READ_START_EDGE} 0 " 1"

pokes {24 i32 9  28 i32 4}
check "queue length" {LaserControl READ_QUEUE_LEN} 0 " 4"
posting "reset queue" RESET_QUEUE 1
check "queue emptied" {LaserControl READ_QUEUE_LEN} 0 " 0"
expect_equal "queue position 24" [driver "peek 24 i32"] 0
expect_equal "queue-reset flag" [driver "peek 32 i32"] 1

# A command waits for the control lock a bounded time, then fails without
# releasing a lock it never had: a second command still finds it held.
expect_equal "driver holds the lock" [driver hold-ctrl] held
check_error "lock held" {LaserControl READ_DEBUG} READ_DEBUG
check_error "lock still held" {LaserControl READ_DEBUG} READ_DEBUG
expect_equal "driver releases it" [driver release-ctrl] released
check "lock free" {LaserControl READ_DEBUG} 0 " 8"

check "exit the driver" {LaserControl EXIT_DRIVER} 0 ""
expect_equal "driver ends" [gets $fake] exit
catch {close $fake}
expect_equal "last post" [lindex [posts] end] "command 7"

finish
