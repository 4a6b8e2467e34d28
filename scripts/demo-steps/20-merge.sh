# title: Merge: two front-end links merged in time order into event blocks
# needs: root (the task segment and network variables under their fixed names)
say "The merge program takes the time-stamped items of several front-end links,"
say "merges them in time order and sends Tarquen blocks on the data link.  mergefeed"
say "plays the link tasks (it feeds generated VKN data), dlreceiver the receiver."
ask "make the merge's shared segment: 2 links, 8 KiB buffers" -- \
    "$BIN/mergefeed" segment --links 2 --buffer-kib 8
start merge-rx -- "$BIN/dlreceiver" --port 10305 --record "$work/merged" --connections 1 --quiet
wait_for "$work/merge-rx.out" listening
"$BIN/netvar" set -t string TS_Server 127.0.0.1
"$BIN/netvar" set DACQ_TxEnable 1
"$BIN/netvar" set Merge_AspsInUse 0 1
"$BIN/netvar" set Merge_AspsInUse 1 1
"$BIN/netvar" set Merge_OutputTrace 3
"$BIN/netvar" set -t ulong Merge_InitialTimeStamp 20480
say "network variables set: the receiver's host, transmission on, links 0 and 1 in use"
start merge -- "$BIN/merge"
wait_for "$work/merge.out" "now ready to be initialised and started"
for action in "--usr1 3" "--usr1 1" "--usr1 2" "--usr2 16"; do
  # shellcheck disable=SC2086
  "$BIN/mergefeed" post --pid "${demo_pids[merge]}" $action
done
say "set-up, stop, go and start posted to the merge (its signal actions)"
ask "feed both links with generated data (0x100000 ticks)" -- \
    "$BIN/mergefeed" feed --pid "${demo_pids[merge]}" --links 0,1 --ticks 0x100000
fed=$(sed -n 's/^mergefeed: \([0-9]*\) items.*/\1/p' <<< "$reply")
"$BIN/mergefeed" post --pid "${demo_pids[merge]}" --usr1 1
st() { "$BIN/netvar" get MRGE_Stats "$1"; }
queued=$(st 21) out=$(st 30) adc=$(st 22) sync=$(st 27) blocks=$(st 24) bytes=$(st 25)
ask "the merge's counters (network variable MRGE_Stats)" -- \
    echo "items queued $queued, items out $out, ADC items $adc, common sync pulses $sync, blocks sent $blocks ($bytes bytes)"
means "$((queued - out)) items not yet out: a merge in time order holds an item until every link has passed its time"
check "every item fed was queued" -- test "$queued" -eq "$fed"
check "items went out in at least one block" -- test "$out" -gt 0 -a "$blocks" -gt 0
"$BIN/mergefeed" post --pid "${demo_pids[merge]}" --usr2 1
stop merge-rx -
check "the receiver got the blocks: $(stat -c %s "$work/merged.0") bytes" -- \
    test "$(stat -c %s "$work/merged.0")" -ge "$bytes"
"$BIN/netvar" set EXEC_Action 22
kill -USR2 "${demo_pids[merge]}"
stop merge -
say "terminate action 22 posted: the merge ended with status $rc"
"$BIN/mergefeed" remove
result "$fed items from 2 links, $out merged out in $blocks block(s) of $bytes bytes; $sync common sync pulses"
