# title: ZQspecmake and ZQspeccopy: a sort's spectra made from its list, saved to disc, zeroed and restored
# needs: root (Pellorin and the test account)
say "At the end of a sort the scheduler saves the spectra from Pellorin's store to"
say "their disc files with ZQspeccopy, driven by the sort's spectrum list"
say "(specinfo: one line per spectrum; samples/sort/specinfo)."
sort_experiment "$work/exp" "$work/sort" "$work/sort/spec"
say "experiment made in $work/exp, the sort's server claimed as sasuser (qxcall)"
shm="/sort$work/sort/spec"
cp "$PLOSK_SOURCE/samples/sort/specinfo" "$work/sort/specinfo"
say "Before the sort, ZQspecmake makes the spectra of the list on the sort's server:"
say "-newsetup resets the server's store (DeleteAll), then each spectrum is created"
say "and the store laid out (CreateAll)."
ask "ZQspecmake -d.../spec -sassort -newsetup <specinfo  (TRACE=1)" -- \
    env TRACE=1 setpriv --reuid=sasuser --regid=sasuser --clear-groups \
    "$BIN/ZQspecmake" -d"$work/sort/spec" -sassort -newsetup < "$work/sort/specinfo"
check "spectra made with status 0" -- test "$rc" -eq 0
check "the store reset (DeleteAll) and laid out (CreateAll)" -- \
    eval 'grep -q "SHM Reset: /sort" <<< "$reply" && grep -qF "$work/sort/spec/CreateAll" <<< "$reply"'
ask "qxcall list $shm (the server's spectra)" -- q list "$shm"
check "e1 and gg are on the server" -- eval 'grep -qw e1 <<< "$reply" && grep -qw gg <<< "$reply"'
q write "$shm/e1" 5 100 5 10 20 40 20 10 5
say "spectra e1 (1024 x 32 bits) and gg (64 x 64 x 16 bits); a small peak in e1 channels 100-106"
ask "ZQspecmake again without -newsetup: existing spectra of the same size are kept" -- \
    setpriv --reuid=sasuser --regid=sasuser --clear-groups \
    "$BIN/ZQspecmake" -d"$work/sort/spec" -sassort < "$work/sort/specinfo"
check "checked and kept with status 0" -- test "$rc" -eq 0
copy() {  # its report without the lines on the shared objects it maps
  local s=0
  (cd "$work/sort" && as_sasuser "$BIN/ZQspeccopy" <specinfo -p"$work/sort/spec" -ssort "$@") \
      > "$work/speccopy.out" 2>&1 || s=$?
  grep -v -i "connect" "$work/speccopy.out" || true
  return $s
}
ask "ZQspeccopy <specinfo -p.../spec -ssort -w  (save to disc)" -- copy -w
check "saved with status 0" -- test "$rc" -eq 0
disc=$(od -A n -t u4 -j $((512 + 400)) -N 28 "$work/sort/spec/e1" | xargs)
say "e1 channels 100-106 in its disc file: $disc"
check "the disc file holds the peak" -- test "$disc" = "5 10 20 40 20 10 5"
copy -r -n > /dev/null
ask "after ZQspeccopy ... -r -n (zero the store): e1 channels 100-106" -- q read "$shm/e1" 4 100 7
copy -r > /dev/null
ask "after ZQspeccopy ... -r (restore from disc): e1 channels 100-106" -- q read "$shm/e1" 4 100 7
check "the peak is back in the store" -- test "$(xargs <<< "$reply")" = "5 10 20 40 20 10 5"
result "2 spectra saved, zeroed and restored; e1's peak survived the round trip"
