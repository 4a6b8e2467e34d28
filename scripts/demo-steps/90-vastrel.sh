# title: Vastrel: memory spectra for on-line monitoring
say "Vastrel keeps spectra in its own memory, each spectrum's counts a shared-memory"
say "object that other programs map; it speaks the same protocol on UDP 10230"
say "(program 28000230) and trusts its allowed hosts (loopback) without a password."
VelmoTempDir=$work start vastrel -- "$BIN/Vastrel" -f
for _ in $(seq 50); do [ -s "$work/vastrel.port.10230" ] && break; sleep 0.1; done
S=("$BIN/sasclient" -p 10230 -P 28000230)
ask "auth demo anything 1" -- "${S[@]}" auth demo anything 1
vcap=$(field cap)
ask "create gamma1: 1-D, 1024 channels, 32-bit" -- "${S[@]}" create "$vcap" gamma1 1 0 1024 0 4
"${S[@]}" create "$vcap" gamma2 1 0 256 0 2 > /dev/null
ask "write 5 6 7 8 into channels 100..103 (little-endian values, -e little)" -- \
    "${S[@]}" -e little write "$vcap" gamma1 1 0 4 100 4 4 5,6,7,8
ask "write 9 into channel 104 (big-endian values, -e big)" -- \
    "${S[@]}" -e big write "$vcap" gamma1 1 0 1 104 1 4 9
ask "read channels 99..105" -- "${S[@]}" read "$vcap" gamma1 1 0 7 99 7 4
means "$(flags "$(field flag)"); both byte orders were stored as sent"
check "channels 100..104 read 5 6 7 8 9" -- test "$(field values)" = "0 5 6 7 8 9 0"
ask "read channels 96..111 in cells of 4 (largest of each cell)" -- "${S[@]}" read "$vcap" gamma1 1 0 4 96 16 4 4
ask "names gamma*" -- "${S[@]}" names "$vcap" 'gamma*'
check "the counts of gamma1 are the object /dev/shm/gamma1.10230" -- test -e /dev/shm/gamma1.10230
"${S[@]}" delete "$vcap" gamma2 > /dev/null
stop vastrel
check "Vastrel ended with status 0 on SIGTERM" -- test "$rc" -eq 0
check "its count objects and lock files are removed" -- \
    test ! -e /dev/shm/gamma1.10230 -a ! -e "$work/vastrel.port.10230"
result "spectra made, written in both byte orders, read whole and down-sampled; nothing left behind"
