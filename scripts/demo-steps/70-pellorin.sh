# title: Pellorin: spectra served over the network, counts in shared memory
# needs: root (Pellorin's fixed UDP port 10235 and the test account)
say "Pellorin is the shared-memory spectrum server: headers in disc files, counts"
say "in /dev/shm where the sort's histogramming processes add to them, everything"
say "reachable over the spectrum access protocol (UDP 10235).  sasclient is a"
say "command-line client of that protocol."
d=/tmp/sasuser/data
mkdir -p "$d"
"$BIN/specfile" create "$d/gamma" --name gamma --dim 1 --base 0 --range 1024 --type 4
"$BIN/specfile" create "$d/s2" --name s2 --dim 1 --base 0 --range 256 --type 4
chown -R sasuser:sasuser /tmp/sasuser
say "the spectra's disc files made with specfile: $d/gamma (1024 channels), $d/s2 (256)"
start pellorin -- "$BIN/Pellorin" -f /tmp/caps
for _ in $(seq 50); do "$BIN/sasclient" -n null >/dev/null 2>&1 && break; sleep 0.1; done
S=("$BIN/sasclient")
ask "auth sasuser spectra1 1  (authorise with write access, mode 1)" -- "${S[@]}" auth sasuser spectra1 1
cap=$(field cap)
check "a capability was handed out" -- test -n "$cap"
ask "create $d/gamma: 1-D, 1024 channels, 32-bit (type 4): claims an area in the store" -- "${S[@]}" create "$cap" "$d/gamma" 1 0 1024 0 4
"${S[@]}" create "$cap" "$d/s2" 1 0 256 0 4 >/dev/null
ask "write into gamma before the store is laid out" -- "${S[@]}" write "$cap" "$d/gamma" 1 0 1 0 1 4 7
check "refused with status 36, saying how to lay out the store" -- grep -q "status 36" <<< "$reply"
ask "create $d/CreateAll  (lay out the directory's store)" -- "${S[@]}" create "$cap" "$d/CreateAll" 1 0 1 0 4
check "the counts object is in /dev/shm" -- test -e /dev/shm/shmspectra.0
counts=$(gamma_counts | tr ' ' ,)
"${S[@]}" write "$cap" "$d/gamma" 1 0 1024 0 1024 4 "$counts" > /dev/null
say "wrote the 1024 channels of a spectrum with peaks at 300.4 (area 30000) and 322.0 (9000)"
ask "read channels 296..305 of gamma" -- "${S[@]}" read "$cap" "$d/gamma" 1 0 10 296 10 4
means "$(flags "$(field flag)"); the peak's top at channel 300"
area=$("${S[@]}" read "$cap" "$d/gamma" 1 0 30 286 30 4 | sed -n 's/^values //p' | tr ' ' '\n' |
       awk '{ s += $1 - (40 - 0.02 * (NR + 285 - 270)) } END { printf "%d", s }')
say "counts of channels 286..315 above the background: $area (30000 planted)"
check "the peak's area is within 3% of the planted 30000" -- test "$area" -gt 29100 -a "$area" -lt 30900
ask "write 7 into channel 0 of s2 as a big-endian value (sasclient -e big)" -- \
    "${S[@]}" -e big write "$cap" "$d/s2" 1 0 1 0 1 4 7
ask "read channel 0 of s2" -- "${S[@]}" read "$cap" "$d/s2" 1 0 1 0 1 4
means "bit 8 of the write's type word was clear (big-endian values): the server turned them; reads come in this host's order"
check "the big-endian 7 reads back as 7" -- test "$(field values)" = 7
ask "list the spectra of $d" -- "${S[@]}" names "$cap" "$d"
check "gamma and s2 listed" -- bash -c 'grep -q "name gamma " <<< "$0" && grep -q "name s2 " <<< "$0"' "$reply"
ask "read 3000 channels of the 256-channel s2" -- "${S[@]}" read "$cap" "$d/s2" 1 0 3000 0 256 4
check "a window past the spectrum is refused" -- test "$rc" -ne 0
result "store laid out, a write before the layout refused, peak area $area of 30000 read back, byte order honoured"
