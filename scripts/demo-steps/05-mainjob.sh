# title: The main job: generated detector data through the event builder into block files
# needs: root
channels=16       # germanium detectors in the generated run
seed=7
show=5            # the detector whose spectrum is fitted at the end
chain="$work/chain"
mkdir -p "$chain"
chmod 755 "$work"  # the event builder and the sort run as sasuser
count() { grep -c "$2" "$1" 2>/dev/null || true; }

say "1. A run of generated detector data: $channels germanium detectors seeing six"
say "   gamma-ray lines over a Compton background, as VKN time-stamped words in"
say "   64 KiB block files (vknblk gen, seed $seed)."
ask "vknblk gen -o run.blk -s 64 -n 120 --seed $seed -c $channels" -- \
    "$BIN/vknblk" gen -o "$chain/run.blk" -s 64 -n 120 --seed "$seed" -c "$channels"
check "the run file holds 120 blocks of 64 KiB" -- test "$(stat -c %s "$chain/run.blk")" -eq $((120 * 65536))
ask "vknblk planted --seed $seed -c $channels $show  (what the fit should find in detector $show)" -- \
    "$BIN/vknblk" planted --seed "$seed" -c "$channels" "$show"
printf '%s\n' "$reply" > "$chain/planted.txt"

say "2. The event builder: VKNmain starts its real input (a block-file feeder in"
say "   place of the front-end link), prefilter, cluster and output stages; the"
say "   prefilter's filtered words go to output stream 1 as block files."
start pellorin -- "$BIN/Pellorin" -f /tmp/caps
for _ in $(seq 50); do "$BIN/sasclient" -n null >/dev/null 2>&1 && break; sleep 0.1; done
printf '127.0.0.1 localhost\n127.0.0.2 %s\n' "$(hostname)" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
trap 'umount /etc/hosts 2>/dev/null || true; end_started' EXIT
eb="$chain/eb"
mkdir -p "$eb/base/config" "$eb/spec" "$eb/setup" "$eb/drain"
sed -e "s|^bindir .*|bindir $BIN/vkneb.d|" "$PLOSK_SOURCE/samples/eventbuilder/Linux64_eb.cf" \
    > "$eb/base/config/Linux64_eb.cf"
for setting in "inputbuffersize 65536" "prefilterbuffersize 65536" "clusterbuffers 64" "clusterbuffersize 8192" \
               "outputbuffersize 65536"; do
  key=${setting%% *}
  if grep -q "^$key " "$eb/base/config/Linux64_eb.cf"; then
    sed -i "s|^$key .*|$setting|" "$eb/base/config/Linux64_eb.cf"
  else
    echo "$setting" >> "$eb/base/config/Linux64_eb.cf"
  fi
done
{
  echo "cluster test ge"; echo "width 50"; echo "maxinstances $channels g"
  for c in $(seq 0 $((channels - 1))); do echo "instance $c"; echo "param e VXI0.c$c req=Y hist=N dts=0"; done
} > "$eb/setup/currentsetup.cdef"
say "set-up: one cluster of the $channels detectors (setup/currentsetup.cdef)"
echo "node nodebase" > "$eb/setup/currentsetup.ndef"
say "node set-up: the base node alone, so the event search passes the clusters on (setup/currentsetup.ndef)"
chown -R sasuser:sasuser "$eb"
VKNBASE="$eb/base" VKN_EB_WAIT_DIVISOR=10 QXTIMEOUT=2 VKN_FEED="$chain/run.blk" VKN_DRAIN_DIR="$eb/drain" \
    start vknmain -- setpriv --reuid=sasuser --regid=sasuser --clear-groups "$BIN/VKNmain"
wait_for "$work/vknmain.out" "VKN processes ready for Use"
soap() { "$PLOSK_SOURCE/samples/eventbuilder/vknsoap" "$@" || true; }
for setting in "config resource vkneb" "config specdir $eb/spec" "config setupdir $eb/setup" \
               "config libdir $BIN/../lib/clusterhooks" "option eventsearch 0" \
               "option prefilter1 1" "option prefilter1mode 0" "option prefilter1width 20" \
               "option clusterinput 1" "option outputblocksize 65536" "ebio outputenable1 2"; do
  set -- $setting
  soap "$1" "$2" "$3" >/dev/null
done
say "options: prefilter stage 1 on (BGO veto in mark mode; no shields here, so nothing"
say "is vetoed), the cluster stage on, stream 1 enabled for the filtered words"
ask "config state INITIALISE" -- soap config state INITIALISE
wait_for "$work/vknmain.out" "Setup installation completed (ret 0)"
ask "config state GO  (the feeder puts the whole run on the raw-data ring once)" -- soap config state GO
for _ in $(seq 60); do grep -q "vkn-feed: input done" "$work/vknmain.out" && break; sleep 0.5; done
fed=$(grep -o "vkn-feed: input done: [0-9]* buffers, [0-9]* words" "$work/vknmain.out" | tail -1)
drained=$(count "$work/vknmain.out" "vkn-drain: drained")
ask "config state STOP  (the stages flush, the output stage writes the last blocks)" -- soap config state STOP
for _ in $(seq 300); do [ "$(count "$work/vknmain.out" "vkn-drain: drained")" -gt "$drained" ] && break; sleep 0.1; done
out1=$(grep -o "vkn-drain: stream 1: [0-9]* buffers, [0-9]* bytes" "$work/vknmain.out" | tail -1)
say "$fed"
say "$out1"
words_in=$(awk '{print $(NF-1)}' <<< "$fed")
words_out=$(( $(awk '{print $(NF-1)}' <<< "$out1") / 8 ))
means "the event builder took $words_in words and wrote $words_out to stream1.blk; the"
means "prefilter dropped $((words_in - words_out)) ADC range-error words, as every filter pass does"
check "every word of the run came out but the range-error words" -- \
    test "$((words_in - words_out))" -ge 0 -a "$((words_in - words_out))" -lt $((words_in / 500))
ask "config state EXIT" -- soap config state EXIT
stop vknmain -
umount /etc/hosts
stop pellorin
result "event builder: $words_in words in, $words_out out to block files ($((words_in - words_out)) range-error words dropped)"
