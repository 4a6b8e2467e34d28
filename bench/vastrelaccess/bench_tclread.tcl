# Throughput of the package's reads from tclsh: Read1D (counts as base64),
# Read1DR (run-length coded, then base64) and Read1DText, beside Tcl's own
# binary encode base64 of the same bytes, on a peaked gamma-like spectrum.
#
#   tclsh8.6 bench_tclread.tcl path/to/libVastrelAccess.so ?cells?
# It creates a spectrum of port 0: run it where no other process owns that
# port (for instance inside tests/support/isolate).

load [lindex $argv 0]
set cells [expr {[llength $argv] > 1 ? [lindex $argv 1] : 1 << 20}]

# Exponential background with a few Gaussian peaks, Poisson-like noise.
expr {srand(7)}
set counts {}
for {set i 0} {$i < $cells} {incr i} {
    set x [expr {double($i) / $cells}]
    set v [expr {200.0 * exp(-6.0 * $x)}]
    foreach {c w h} {0.2 0.002 5000 0.45 0.003 2000 0.7 0.004 800} {
        set v [expr {$v + $h * exp(-1.0 * (($x - $c) / $w) ** 2)}]
    }
    lappend counts [expr {int($v + sqrt($v) * (rand() - 0.5) * 2)}]
}
set bytes [binary format i* $counts]
::Spectrum::New1D bench 0 $cells
::Spectrum::Write1D bench 0 $cells $bytes 5 0
set mb [expr {[string length $bytes] / 1e6}]

proc rate {label script reps mb} {
    set us [lindex [time {uplevel 1 $script} $reps] 0]
    puts [format "%-34s %9.1f MB/s  (%.2f ms per read)" $label [expr {$mb / ($us / 1e6)}] [expr {$us / 1e3}]]
}

puts [format "spectrum: %d cells, %.2f MB of 32-bit counts" $cells $mb]
rate "Read1D (base64)" {::Spectrum::Read1D bench 0 $cells 1} 10 $mb
rate "Tcl binary encode base64" {binary encode base64 $bytes} 10 $mb
rate "Read1DR (run-length + base64)" {::Spectrum::Read1DR bench 0 $cells 1} 10 $mb
rate "Read1DText" {::Spectrum::Read1DText bench 0 $cells 1} 3 $mb
set coded [binary decode base64 [lindex [::Spectrum::Read1DR bench 0 $cells 1] 0]]
puts [format "run-length ratio: %.3f (%d of %d bytes)" \
    [expr {double([string length $coded]) / [string length $bytes]}] [string length $coded] [string length $bytes]]
::Spectrum::Delete bench
