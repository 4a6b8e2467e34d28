# title: Tcl package VastrelAccess: memory spectra from tclsh
say "Control front ends are Tcl programs; the package VastrelAccess gives them"
say "memory spectra inside their own process."
cat > "$work/vastrelaccess.tcl" <<'TCL'
load [lindex $argv 0]
puts "VastrelAccess [package present VastrelAccess]"
::Spectrum::New1D demo 0 8
::Spectrum::Write1D demo 0 8 [binary format i* {0 1 5 20 40 20 5 1}] 5 0
puts "counts:       [::Spectrum::Read1DText demo 0 8]"
puts "cells of 2:   [::Spectrum::Read1DText demo 0 8 2]"
puts "run-length:   [::Spectrum::Read1DR demo 0 8 1]"
puts "count object: [file exists /dev/shm/demo.0]"
::Spectrum::Delete demo
catch {::Spectrum::Read1D demo 0 8} status
puts "after Delete: $status = [::Spectrum::Error $status], count object: [file exists /dev/shm/demo.0]"
TCL
ask "tclsh: New1D demo, Write1D 8 channels of a peak, Read1DText whole and in cells of 2, Delete" -- \
    tclsh8.6 "$work/vastrelaccess.tcl" "$BIN/../lib/libVastrelAccess.so"
means "cells of 2 give the larger count of each pair; after Delete the spectrum and its object are gone"
check "the peak reads back as written" -- grep -q "^counts:       0 1 5 20 40 20 5 1$" <<< "$reply"
check "Delete removed the count object" -- grep -q "Pathname invalid}, count object: 0" <<< "$reply"
result "a spectrum made, written, read in two ways and deleted from Tcl"
