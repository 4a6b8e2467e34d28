# Helpers of the Tcl hardware-package tests: checks of results and error
# codes, the fake module (fakemodule) in the background, its record file,
# and child tclsh processes whose output is captured.
#
#   source [file join $env(PLOSK_SOURCE) tests/support/tclhw_test.tcl]
#
# PLOSK_BIN and PLOSK_LIB name the build's bin/ and lib/ folders.

set ::failures 0
set ::fake_bin [file join $env(PLOSK_BIN) fakemodule]
set ::tmpdir [file join /tmp tclhw[pid]]
file mkdir $::tmpdir

proc lib {name} { file join $::env(PLOSK_LIB) lib$name.so }

proc fail {what detail} {
    incr ::failures
    puts "FAIL: $what: $detail"
}

# The script's return code and result must be as expected.
proc check {what script code expected} {
    set rc [catch {uplevel 1 $script} result]
    if {$rc != $code || $result ne $expected} {
        fail $what "code $rc, result {$result}; expected code $code, {$expected}"
    }
}

# The script fails the package's way: an empty result and `message` as the
# one element of the error code.
proc check_error {what script message} {
    set rc [catch {uplevel 1 $script} result]
    set code $::errorCode
    if {$rc != 1 || $result ne "" || [llength $code] != 1 || [lindex $code 0] ne $message} {
        fail $what "code $rc, result {$result}, errorCode {$code}; expected {$message}"
    }
}

proc expect_equal {what got expected} {
    if {$got ne $expected} { fail $what "got {$got}, expected {$expected}" }
}

# A list written over several lines, compared element by element.
proc expect_list {what got expected} { expect_equal $what $got [list {*}$expected] }

proc expect_match {what pattern text} {
    if {![string match $pattern $text]} { fail $what "{$text} does not match {$pattern}" }
}

proc expect_contains {what part text} {
    if {[string first $part $text] < 0} { fail $what "{$text} does not contain {$part}" }
}

# ---- the fake module ---------------------------------------------------------

# Starts fakemodule with `args` (plus --record FILE, and --port 0 unless a
# port is given); returns a handle: a dict of its channel, port and record
# file.
proc start_fake {name args} {
    set record [file join $::tmpdir $name.record]
    file delete $record
    if {"--port" ni $args} { lappend args --port 0 }
    set chan [open |[list $::fake_bin --record $record {*}$args 2>@stderr] r]
    if {[gets $chan line] < 0 || ![regexp {^ready (\d+)$} $line -> port]} {
        error "fakemodule did not start: {$line}"
    }
    return [dict create chan $chan port $port record $record]
}

proc stop_fake {fake} {
    set chan [dict get $fake chan]
    catch {exec kill [pid $chan]}
    catch {close $chan}
}

# A script file for --script.
proc script_file {name text} {
    set path [file join $::tmpdir $name.script]
    set f [open $path w]
    puts -nonewline $f $text
    close $f
    return $path
}

proc record_lines {fake} {
    if {![file exists [dict get $fake record]]} { return {} }
    set f [open [dict get $fake record]]
    set lines [split [string trim [read $f]] \n]
    close $f
    return $lines
}

# The record's lines once `count` of them match `pattern` (the fake writes
# them as the frames arrive); waits at most 10 s.
proc wait_record {fake pattern {count 1}} {
    for {set i 0} {$i < 1000} {incr i} {
        set lines [record_lines $fake]
        if {[llength [lsearch -all $lines $pattern]] >= $count} { return $lines }
        after 10
    }
    return $lines
}

# The frames of the record, as hex byte lists.
proc frames {fake} {
    set out {}
    foreach line [record_lines $fake] {
        if {[regexp {^frame \d+ (.*)$} $line -> bytes]} { lappend out $bytes }
    }
    return $out
}

proc count_matching {fake pattern} { llength [lsearch -all [record_lines $fake] $pattern] }

# ---- child interpreters ------------------------------------------------------

# Runs `script` in a new tclsh (argv holds `args`, standard input at its
# end); its standard output and error, each as one text, and its exit
# status.  The child's own puts lines keep their order with the package's.
proc run_child {script args} {
    set file [file join $::tmpdir child[incr ::child_count].tcl]
    set f [open $file w]
    puts $f "fconfigure stdout -buffering none"
    puts $f $script
    close $f
    set err [file join $::tmpdir child$::child_count.err]
    set status 0
    if {[catch {exec tclsh8.6 $file {*}$args < /dev/null 2> $err} out]} {
        if {[lindex $::errorCode 0] eq "CHILDSTATUS"} { set status [lindex $::errorCode 2] }
        regsub {\nchild process exited abnormally$} $out "" out
    }
    set ef [open $err]
    set errtext [read $ef]
    close $ef
    return [dict create out $out err $errtext status $status]
}

# Loading `libfile` with the prefix `package` (or `prefix`, where Tcl's
# prefix is not the package's name) in a new tclsh prints the banner (none
# when it is empty) and provides version 1.0 with the `commands` (those
# matching `pattern`, by default the package's name followed by "_").
proc check_load {package libfile banner commands {prefix ""} {pattern ""}} {
    if {$prefix eq ""} { set prefix $package }
    if {$pattern eq ""} { set pattern ${package}_* }
    set r [run_child {
        load [lindex $argv 0] [lindex $argv 2]
        puts [package present [lindex $argv 1]]
        puts [lsort [info commands [lindex $argv 3]]]
    } $libfile $package $prefix $pattern]
    set want "1.0\n[lsort $commands]"
    if {$banner ne ""} { set want "$banner\n$want" }
    expect_equal "$package: load banner, version and commands" [dict get $r out] $want
}

# ---- simulated devices ------------------------------------------------------

# A fresh simulation folder (devsim.h) named `name`, made the current one
# (PLOSK_DEVSIM) for what this process and its children load from now on;
# `scenarios` is a dict of device name and scenario text.
proc devsim_folder {name {scenarios {}}} {
    set dir [file join $::tmpdir devsim-$name]
    file delete -force $dir
    file mkdir $dir
    dict for {device text} $scenarios {
        set f [open [file join $dir $device.scenario] w]
        puts $f $text
        close $f
    }
    set ::env(PLOSK_DEVSIM) $dir
    return $dir
}

# The journal lines a simulated device wrote into `dir`.
proc journal {dir device} {
    set path [file join $dir $device.journal]
    if {![file exists $path]} { return {} }
    set f [open $path]
    set lines [split [string trim [read $f]] \n]
    close $f
    return $lines
}

# A folder used as the device root (PLOSK_DEVICE_ROOT) holding `files`, a
# dict of device path and contents (binary strings).
proc device_root {name {files {}}} {
    set dir [file join $::tmpdir root-$name]
    file delete -force $dir
    file mkdir [file join $dir dev]
    dict for {path data} $files {
        file mkdir [file dirname $dir$path]
        set f [open $dir$path wb]
        puts -nonewline $f $data
        close $f
    }
    set ::env(PLOSK_DEVICE_ROOT) $dir
    return $dir
}

# The script fails with neither a result nor an error code.
proc check_bare_error {what script} {
    set ::errorCode NONE
    set rc [catch {uplevel 1 $script} result]
    if {$rc != 1 || $result ne "" || $::errorCode ne "NONE"} {
        fail $what "code $rc, result {$result}, errorCode {$::errorCode}; expected a bare error"
    }
}

proc finish {} {
    file delete -force $::tmpdir
    if {$::failures} {
        puts "$::failures failure(s)"
        exit 1
    }
    puts "all passed"
    exit 0
}
