# title: Data link: a front end sends blocks, each one acknowledged
say "A front end ships its data as blocks over TCP with the transfer library; the"
say "receiver acknowledges each block.  dlprobe plays the front end, dlreceiver the"
say "receiving end (it records what arrives)."
start dlreceiver -- "$BIN/dlreceiver" --port 10305 --record "$work/link" --connections 1
wait_for "$work/dlreceiver.out" listening
ask "send 3 blocks of 100 bytes on stream 1 (dlprobe --mode 1 --count 3 --length 100)" -- \
    "$BIN/dlprobe" --host 127.0.0.1 --mode 1 --stream 1 --count 3 --length 100
means "transferInit and each block's send returned 0: every block was acknowledged"
check "dlprobe ended with status 0" -- test "$rc" -eq 0
stop dlreceiver -
ask "what the receiver saw" -- grep -E 'transfer|closed' "$work/dlreceiver.out"
check "3 blocks of 100 bytes arrived, sequence 0, 1, 2" -- \
    test "$(grep -c 'stream 1 sequence [0-2] length 100' "$work/dlreceiver.out")" -eq 3
result "3 blocks sent, 3 acknowledged, all recorded by the receiver"
