# title: Spectrum files: a gamma-ray spectrum on disc, windows read back
say "A spectrum file holds a header, texts and the counts.  peakgen makes a"
say "1024-channel spectrum: two Gaussian peaks (FWHM 5) on a sloping background."
counts=$(gamma_counts)
"$BIN/specfile" create "$work/gamma.spec" --name gamma --dim 1 --base 0 --range 1024 --type 4 \
    --text "info:1=two planted peaks" --text "annotation:1=channel"
# shellcheck disable=SC2086
"$BIN/specfile" set-window "$work/gamma.spec" 1 --base 0 --range 1024 --type 4 $counts > /dev/null
ask "the header (specfile dump gamma.spec), its main lines" -- \
    bash -c '"$0" dump "$1" | grep -E "^(Name|Dimension|Range 1|Base 1):|^\s+type:" | head -5' "$BIN/specfile" "$work/gamma.spec"
ask "channels 296..305 (32-bit)" -- "$BIN/specfile" window "$work/gamma.spec" 1 --base 296 --range 10 --type 4
means "$(flags "$(sed -n 's/.*flag //p' <<< "$reply" | head -1)"); the first peak, centred at 300.4"
peak=$(tail -1 <<< "$reply" | tr ' ' '\n' | awk '{ if ($1 > m) { m = $1; c = NR + 295 } } END { print c }')
check "the highest channel of the window is 300" -- test "$peak" = 300
ask "channels 256..383 in cells of 16 (largest count of each cell), as 16-bit" -- \
    "$BIN/specfile" window "$work/gamma.spec" 1 --base 256 --range 128 --size 16 --type 2
means "the cells 288-303 and 320-335 stand out: the two peaks"
ask "write 1 2 3 -4 70000 6 into channels 10..15 as 32-bit signed, read them as 16-bit signed" -- \
    bash -c '"$0" set-window "$1" 1 --base 10 --range 6 --type 5 1 2 3 -4 70000 6 &&
             "$0" window "$1" 1 --base 10 --range 6 --type 3' "$BIN/specfile" "$work/gamma.spec"
means "$(flags "$(sed -n 's/.*flag //p' <<< "$reply" | tail -1)"): 70000 kept its low 16 bits (4464)"
check "the overflow is flagged on the 16-bit read" -- grep -q "flag 0xfffffffe" <<< "$reply"
cp "$work/gamma.spec" "$work/sparc.spec"
"$BIN/specfile" reverse "$work/sparc.spec"
ask "the first bytes of a copy turned to the other byte order (specfile reverse)" -- \
    od -A n -t x1 -N 4 "$work/sparc.spec"
check "the byte-reversed copy reads the same counts" -- \
    test "$("$BIN/specfile" window "$work/sparc.spec" 1 --base 296 --range 10 --type 4)" = \
         "$("$BIN/specfile" window "$work/gamma.spec" 1 --base 296 --range 10 --type 4)"
result "peak at channel $peak where it was planted (300.4); overflow flagged; other byte order reads alike"
