# title: ZQspeccopy: a sort's spectra saved to disc, zeroed and restored
# needs: root
say "At the end of a sort the scheduler saves the spectra from Pellorin's store to"
say "their disc files with ZQspeccopy, driven by the sort's spectrum list"
say "(specinfo: one line per spectrum; samples/sort/specinfo)."
sort_experiment "$work/exp" "$work/sort" "$work/sort/spec"
say "experiment made in $work/exp, the sort's server claimed as sasuser (qxcall)"
shm="/sort$work/sort/spec"
q create "$shm/e1" 4 1024          # 1024 channels of 32 bits
q create "$shm/gg" 2 64 64         # 64 x 64 of 16 bits
q createall "$shm"
q write "$shm/e1" 4 100 5 10 20 40 20 10 5
say "spectra e1 (1024 x 32 bits) and gg (64 x 64 x 16 bits); a small peak in e1 channels 100-106"
cp "$PLOSK_SOURCE/samples/sort/specinfo" "$work/sort/specinfo"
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
