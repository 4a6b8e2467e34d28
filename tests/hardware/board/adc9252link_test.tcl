# The Adc9252Link package from tclsh on simulated SPI buses (and on plain
# files through the device back end): loading, the opening of the ADC
# group, the transfers of Get and Set, the checks of their options (which
# open nothing), and failures; then the exported SPI layer as a C caller
# of the shared object sees it (vesk_spi_call).
#
#   tclsh8.6 adc9252link_test.tcl

source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
set libfile [lib Adc9252Link]
set caller [file join $env(PLOSK_BIN) vesk_spi_call]
set env(PLOSK_SPIDEV) simulated

# The lines a group opening prints for the devices of `bus` 0 to `last`.
proc opening {bus last {speed 20000000}} {
    set lines {}
    for {set c 0} {$c <= $last} {incr c} {
        lappend lines "Trying to open device $c name='/dev/spidev$bus.$c'" \
            "Initial settings: Device /dev/spidev$bus.$c read: mode=0, lsb_first=0, max_speed=500000" \
            "SPI device /dev/spidev$bus.$c, max_speed = $speed"
    }
    return $lines
}

# The transfers journalled (the "message" lines without the word).
proc messages {sim} {
    set out {}
    foreach line [journal $sim spidev] {
        if {[regexp {^message (\S+) (.*)$} $line -> dev what]} { lappend out "$dev $what" }
    }
    return $out
}

# ---- loading and the first transfer ----------------------------------------------

set sim [devsim_folder load {spidev {register 0 0xff 0x5a}}]
set r [run_child {
    load [lindex $argv 0] Adc9252link
    puts [package present Adc9252Link]
    puts [lsort [info commands Adc9252Link_*]]
    puts [llength [info commands vesk*]]
    puts ---
    puts [Adc9252Link_Get]
    puts [Adc9252Link_Get -c 7]
} $libfile]
set out [split [dict get $r out] \n]
expect_equal "load: banner, version, commands, nothing opened" [lrange $out 0 4] \
    {{Adc9252Link package 1.0} 1.0 {Adc9252Link_Get Adc9252Link_Set Adc9252Link_Verbose} 0 ---}
expect_list "first Get opens the eight ADCs once" [lrange $out 5 end] [list {*}[opening 32766 7] 0x5a 0x0]
expect_list "ADC devices set to mode 0x13, MSB first, 20 MHz" [lrange [journal $sim spidev] 0 3] \
    {{open /dev/spidev32766.0} {set /dev/spidev32766.0 mode 0x13} {set /dev/spidev32766.0 lsb 0}
     {set /dev/spidev32766.0 speed 20000000}}
expect_equal "Get: register 0xFF of ADC 0 by default, then ADC 7" [messages $sim] \
    {{/dev/spidev32766.0 tx 80 ff ; rx 1} {/dev/spidev32766.7 tx 80 ff ; rx 1}}

# ---- commands in one interpreter -------------------------------------------------------

set sim [devsim_folder commands]
load $libfile Adc9252link
foreach {what script message} {
    "address 256"                {Adc9252Link_Get -a 256}            "Invalid parameter value in XAD9252_Get"
    "address 0x1FF, not cut"     {Adc9252Link_Get -a 0x1FF}          "Invalid parameter value in XAD9252_Get"
    "negative address"           {Adc9252Link_Get -a -1}             "Invalid parameter value in XAD9252_Get"
    "chip 8"                     {Adc9252Link_Get -c 8}              "Invalid parameter value in XAD9252_Get"
    "negative chip"              {Adc9252Link_Get -c -1}             "Invalid parameter value in XAD9252_Get"
    "get takes no data"          {Adc9252Link_Get -d 1}              "Invalid parameter in XAD9252_Get"
    "get: unknown letter"        {Adc9252Link_Get -x 1}              "Invalid parameter in XAD9252_Get"
    "get: no option word"        {Adc9252Link_Get 3}                 "Invalid parameter in XAD9252_Get"
    "get: dangling option"       {Adc9252Link_Get -c}                "Invalid parameter value in XAD9252_Get"
    "set: ranges before data"    {Adc9252Link_Set -a 256}            "Invalid parameter value in XAD9252_Set"
    "set: chip 8"                {Adc9252Link_Set -c 8 -d 1}         "Invalid parameter value in XAD9252_Set"
    "set without data"           {Adc9252Link_Set -c 1 -a 2}         "No data in XAD9252_Set"
    "set: unknown letter"        {Adc9252Link_Set -v 1}              "Invalid parameter in XAD9252_Set"
} {
    check_error $what $script $message
}
expect_equal "refusals open nothing" [journal $sim spidev] {}
foreach {what script answer} {
    "set keeps the low 8 bits"   {Adc9252Link_Set -d 0x1A5}          0
    "... of register 0xFF"       {Adc9252Link_Get}                   0xa5
    "set with options"           {Adc9252Link_Set /C 3 -A 0x10 -D 7} 0
    "get with options"           {Adc9252Link_Get -c 3 -a 0x10}      0x7
    "register 0 after reset"     {Adc9252Link_Get -a 0}              0x18
    "verbose"                    {Adc9252Link_Verbose 5}             0
} {
    check $what $script 0 $answer
}
expect_list "the transfers" [messages $sim] \
    {{/dev/spidev32766.0 tx 00 ff a5} {/dev/spidev32766.0 tx 80 ff ; rx 1} {/dev/spidev32766.3 tx 00 10 07}
     {/dev/spidev32766.3 tx 80 10 ; rx 1} {/dev/spidev32766.0 tx 80 00 ; rx 1}}

# ---- failures ------------------------------------------------------------------------

set sim [devsim_folder missing {spidev {
    missing /dev/spidev32766.3
    mode /dev/spidev32766.1 3
    speed /dev/spidev32766.2 25000000
}}]
set r [run_child {
    load [lindex $argv 0] Adc9252link
    puts "[catch Adc9252Link_Get] $::errorCode"
    puts "[catch {Adc9252Link_Set -d 1}] $::errorCode"
} $libfile]
set out [split [dict get $r out] \n]
expect_equal "a device that cannot be opened fails every transfer, which tries again" \
    [lsearch -all -inline $out {[01] *}] {{1 {XAD9252_Get returned 0xffffffff}} {1 {XAD9252_Set returned 0xffffffff}}}
expect_equal "... opening up to it each time" [llength [lsearch -all $out "Trying to open device 0 *"]] 2
expect_list "... and closing those already open" [lsearch -all -inline [journal $sim spidev] close*] \
    {{close /dev/spidev32766.0} {close /dev/spidev32766.1} {close /dev/spidev32766.2}
     {close /dev/spidev32766.0} {close /dev/spidev32766.1} {close /dev/spidev32766.2}}
foreach line {"/dev/spidev32766.3: No such file or directory"
              "Cannot set SPI mode 0 on device /dev/spidev32766.1, read mode=3"
              "Cannot set SPI max speed on device /dev/spidev32766.2, read max speed=25000000"} {
    expect_contains "standard error" $line [dict get $r err]
}

# The device back end on plain files: every ioctl is refused.
unset env(PLOSK_SPIDEV)
set files {}
for {set c 0} {$c < 8} {incr c} { dict set files /dev/spidev32766.$c "" }
device_root plain $files
set r [run_child {
    load [lindex $argv 0] Adc9252link
    puts "[catch Adc9252Link_Get] $::errorCode"
} $libfile]
expect_equal "device back end: the transfer fails" [lindex [split [dict get $r out] \n] end] \
    {1 {XAD9252_Get returned 0xffffffff}}
foreach line {"ioctl: SPI_IOC_RD_MODE: Inappropriate ioctl for device"
              "ioctl: SPI_IOC_RD_MAX_SPEED_HZ: Inappropriate ioctl for device"
              "ioctl: SPI_IOC_WR_MODE: Inappropriate ioctl for device"
              "ioctl: SPI_IOC_WE_MAX_SPEED_HZ: Inappropriate ioctl for device"
              "Cannot set SPI mode 0 on device /dev/spidev32766.7, read mode=0"
              "vesk_spi_adc_read : ioctl: Inappropriate ioctl for device"} {
    expect_contains "device back end: standard error" $line [dict get $r err]
}
set env(PLOSK_SPIDEV) bogus
set r [run_child {
    load [lindex $argv 0] Adc9252link
    catch Adc9252Link_Get
} $libfile]
expect_contains "an unknown back end" {PLOSK_SPIDEV: no back end "bogus", "device" is used} [dict get $r err]
unset env(PLOSK_DEVICE_ROOT)
set env(PLOSK_SPIDEV) simulated

# ---- the exported layer -----------------------------------------------------------------

# Runs the calls (one per line) through the shared object's exports;
# answers the caller's standard output and error.
proc layer {calls} {
    set err [file join $::tmpdir layer.err]
    catch {exec $::caller $::libfile << $calls 2> $err} out
    set f [open $err]
    set e [read $f]
    close $f
    return [list [split $out \n] $e]
}

set sim [devsim_folder layer]
lassign [layer {
    adc_write 8 0 1 1
    adc_write 0 0 4 1
    adc_read 0 0 4
    adc_read 9 0 1
    write_func 8 0 0x3ff 0 1 1
    write_func 0 0 0x3ff 0 0
    read_func 8 0 1 1
    read_func 0 0 1 5
    clk_write 2 0
}] out err
expect_equal "refused calls" $out [lrepeat 9 "rc -1"]
expect_list "refusal lines" [split [string trim $err] \n] {
    {ERROR chip 8 out of range}
    {../vesk_spi : vesk_spi_adc_write: expected n in range 1..3 not 4}
    {../vesk_spi : vesk_spi_adc_write: expected n in range 1..3 not 4}
    {ERROR vesk_spi_adc_read:chip 9 out of range}
    {ERROR vesk_spi_adc_write_adc_func : chip  8 out of range}
    {../vesk_spi : vesk_spi_adc_write_adc_func: expected n in range 1..3 not 0}
    {ERROR vesk_spi_adc_read_adc_func : chip 8 out of range}
    {../vesk_spi : vesk_spi_adc_write_adc_func: expected n in range 1..3 not 5}
    {ERROR vesk_spi_clk_write : chip 2 out of range}
}
expect_equal "refused calls open nothing" [journal $sim spidev] {}

lassign [layer {
    adc_write 1 0x123 2 0xaa 0xbb
    adc_read 1 0x123 2
    adc_read 1 0x122 1
    adc_read 0 0x1fff 3
    write_func 2 0x14 0x3ff 0 1 0x07
    write_func 2 0x15 0x155 1 1 0x08
    read_func 2 0x14 0x3 2
    close_adcs
    adc_read 2 0x15 1
}] out err
expect_equal "layer answers" [lsearch -all -inline $out rc*] \
    {{rc 0} {rc 0 data aa bb} {rc 0 data bb} {rc 0 data 00 00 00} {rc 0} {rc 0} {rc 0 data 07 00} {rc 0} {rc 0 data 08}}
expect_equal "close_adcs: the next call opens the group again" [llength [lsearch -all $out "Trying to open device 0 *"]] 2
expect_list "layer transfers" [messages $sim] {
    {/dev/spidev32766.1 tx 21 23 aa bb}
    {/dev/spidev32766.1 tx a1 23 ; rx 2}
    {/dev/spidev32766.1 tx 81 22 ; rx 1}
    {/dev/spidev32766.0 tx df ff ; rx 3}
    {/dev/spidev32766.2 tx 20 05 3f 0f 00 14 07}
    {/dev/spidev32766.2 tx 20 05 15 05 00 15 08 00 ff 01}
    {/dev/spidev32766.2 tx 80 ff ; rx 1}
    {/dev/spidev32766.2 tx 80 ff ; rx 1}
    {/dev/spidev32766.2 tx 20 05 03 00 a0 14 ; rx 2}
    {/dev/spidev32766.2 tx 80 15 ; rx 1}
}

set sim [devsim_folder clocks]
lassign [layer {
    clk_init
}] out err
expect_list "clock init: the clock group opened at 10 MHz" [lrange $out 0 end-1] [opening 32765 1 10000000]
expect_equal "clock init answers 0" [lindex $out end] "rc 0"
expect_equal "clock devices set to mode 0" [lsearch -all -inline [journal $sim spidev] "set *32765.0 *"] \
    {{set /dev/spidev32765.0 mode 0x0} {set /dev/spidev32765.0 lsb 0} {set /dev/spidev32765.0 speed 10000000}}
set m [messages $sim]
expect_equal "clock init: 15 words to each chip in order" [llength $m] 30
expect_list "clock init: first and last words" [list [lindex $m 0] [lindex $m 14] [lindex $m 15] [lindex $m 29]] \
    {{/dev/spidev32765.0 tx 80 00 00 00} {/dev/spidev32765.0 tx 0c 00 0f 0f}
     {/dev/spidev32765.1 tx 80 00 00 00} {/dev/spidev32765.1 tx 0c 00 0f 0f}}

set sim [devsim_folder reset]
lassign [layer adc_reset] out err
expect_equal "reset answers 0" [lindex $out end] "rc 0"
set m [messages $sim]
expect_equal "reset: 0x3C to register 0 of each ADC first" [lrange $m 0 7] \
    [lmap c {0 1 2 3 4 5 6 7} { string cat "/dev/spidev32766.$c tx 00 00 3c" }]
expect_equal "reset: then register 0 read until it shows 0x18" [llength [lrange $m 8 end]] 16

set sim [devsim_folder stuck {spidev {
    stuck 5
    fail /dev/spidev32765.1
    fail /dev/spidev32766.6
}}]
lassign [layer {
    adc_reset
    clk_write 1 0x12345678
    adc_read 6 0 1
}] out err
expect_equal "stuck ADC: its line, the others still checked" [lsearch -all -inline $out Chip*] \
    {{Chip 5 contiues to return status 0x3C after 1000 reads} {Chip 6 contiues to return status 0x00 after 1000 reads}}
expect_equal "stuck ADC: reset fails" [lsearch -all -inline $out rc*] {{rc -1} {rc -1} {rc -1}}
expect_equal "stuck ADC: chip 7 checked after them" [lindex [messages $sim] end-2] "/dev/spidev32766.7 tx 80 00 ; rx 1"
expect_match "clock write failure: the descriptor" "path=*" [lsearch -inline $out path=*]
foreach line {"vesk_spi_clk_write : ioctl: Input/output error"
              "vesk_spi_adc_write : ioctl: Input/output error"
              "vesk_spi_adc_read : ioctl: Input/output error"} {
    expect_contains "transfer failures" $line $err
}

finish
