# title: The main job: generated detector data through the event builder and the sort into spectra, peaks fitted
# needs: root (every server of the chain, on its fixed port, with the test account)
channels=16       # germanium detectors in the generated run
seed=7
show=5            # the detector whose spectrum is fitted at the end
# The sort loads the user sort from its directory, which must lie where the
# trusted load accepts it: not in /tmp, which all may write.  The isolation
# helper's directory of root's serves (its /run is private).
chain=$(mktemp -d "${PLOSK_TEST_TMPDIR:-/run}/demo-chain.XXXXXX")
chmod 755 "$work" "$chain"  # the event builder and the sort run as sasuser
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
say "   place of the front-end link), the prefilter, cluster and event-search"
say "   stages and its output (a block-file drain): the prefilter's filtered words"
say "   go to stream 1, the events the search builds to stream 3."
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
printf '%s\n' "node nodebase" "up node1" "node node1" "name all" "detectors ge" \
    "action histogram e e 16384 0" "action output ev 1 Tarquen_Events" > "$eb/setup/currentsetup.ndef"
say "node set-up: one node \"all\" that every cluster of ge satisfies, with a histogram"
say "action (spectrum all.e in Pellorin) and the event output in Tarquen format on"
say "event channel 1 (setup/currentsetup.ndef): each cluster becomes one event"
chown -R sasuser:sasuser "$eb"
VKNBASE="$eb/base" VKN_EB_WAIT_DIVISOR=10 QXTIMEOUT=2 VKN_FEED="$chain/run.blk" VKN_DRAIN_DIR="$eb/drain" \
    start vknmain -- setpriv --reuid=sasuser --regid=sasuser --clear-groups "$BIN/VKNmain"
wait_for "$work/vknmain.out" "VKN processes ready for Use"
soap() { "$PLOSK_SOURCE/samples/eventbuilder/vknsoap" "$@" || true; }
for setting in "config resource vkneb" "config specdir $eb/spec" "config setupdir $eb/setup" \
               "config libdir $BIN/../lib/clusterhooks" "option eventsearch 1" \
               "option prefilter1 1" "option prefilter1mode 0" "option prefilter1width 20" \
               "option clusterinput 1" "option outputblocksize 65536" "ebio outputenable1 2" "ebio outputenable3 3"; do
  set -- $setting
  soap "$1" "$2" "$3" >/dev/null
done
say "options: prefilter stage 1 on (BGO veto in mark mode; no shields here, so nothing"
say "is vetoed), the cluster stage and the event search on, stream 1 enabled for the"
say "filtered words, stream 3 for the Tarquen events"
ask "config state INITIALISE" -- soap config state INITIALISE
wait_for "$work/vknmain.out" "Setup installation completed (ret 0)"
ask "config state GO  (the feeder puts the whole run on the raw-data ring once)" -- soap config state GO
for _ in $(seq 60); do grep -q "vkn-feed: input done" "$work/vknmain.out" && break; sleep 0.5; done
fed=$(grep -o "vkn-feed: input done: [0-9]* buffers, [0-9]* words" "$work/vknmain.out" | tail -1)
drained=$(count "$work/vknmain.out" "vkn-drain: drained")
ask "config state STOP  (the stages flush, the output stage writes the last blocks)" -- soap config state STOP
for _ in $(seq 300); do [ "$(count "$work/vknmain.out" "vkn-drain: drained")" -gt "$drained" ] && break; sleep 0.1; done
out1=$(grep -o "vkn-drain: stream 1: [0-9]* buffers, [0-9]* bytes" "$work/vknmain.out" | tail -1)
out3=$(grep -o "vkn-drain: stream 3: [0-9]* buffers, [0-9]* bytes" "$work/vknmain.out" | tail -1)
say "$fed"
say "$out1"
say "$out3"
words_in=$(awk '{print $(NF-1)}' <<< "$fed")
words_out=$(( $(awk '{print $(NF-1)}' <<< "$out1") / 8 ))
means "the event builder took $words_in words and wrote $words_out to stream1.blk; the"
means "prefilter dropped $((words_in - words_out)) ADC range-error words, as every filter pass does"
check "every word of the run came out but the range-error words" -- \
    test "$((words_in - words_out))" -ge 0 -a "$((words_in - words_out))" -lt $((words_in / 500))
# The master's counters (statistics event N: word N of the statistics record).
stat() { soap statistics "event count$1" "?"; }
# Words 21, 58, 59: clusters_found, eventsearch_searches_accepted and
# eventsearch_events1_found (include/ebstats.h).
clusters=$(stat 21); accepted=$(stat 58); found=$(stat 59)
say "statistics: $clusters clusters found, $accepted searches accepted, $found events written"
check "every cluster satisfied the one node and became one event" -- \
    test "$clusters" -gt 0 -a "$accepted" = "$clusters" -a "$found" = "$clusters"
cap=$("$BIN/sasclient" auth sasuser spectra1 1 | awk '/^cap/ {print $2}')
histogrammed=$(for at in $(seq 0 2048 14336); do
                 "$BIN/sasclient" read "$cap" "$eb/spec/all.e" 1 "$at" 2048 0 16384 5
               done | awk '/^values/ { for (i = 2; i <= NF; ++i) s += $i } END { print s + 0 }')
means "the histogram action all.e counted $histogrammed clusters: parameter e names the"
means "first instance of the group, detector 0, so it counts the clusters detector 0 is in"
check "the histogram action counted at most one entry a cluster" -- \
    test "$histogrammed" -gt 0 -a "$histogrammed" -le "$clusters"
ask "config state EXIT" -- soap config state EXIT
stop vknmain -
umount /etc/hosts
stop pellorin
result "event builder: $words_in words in, $words_out out to block files ($((words_in - words_out)) range-error words dropped); $found events built"

say "3. The sort: ZQsortSchedule with its input, event and output processes reads"
say "   the event builder's events (stream3.blk) through the Tarquen disc plug-in;"
say "   detector c is group c of an event; the sample user sort gesort_es"
say "   (samples/sort/gesort.c) adds each detector's energy to its spectrum geNN."
say "   The planted lines' centroids lie half a channel below energy x gain + 20:"
say "   the ADC value is the channel cut to a whole number."
sortdir="$chain/sort"
mkdir -p "$chain/exp" "$sortdir/spec"
printf 'DISC %s 0 0\n' "$eb/drain/stream3.blk" | "$BIN/zqrundata" make "$sortdir/rundata"
cp "$BIN/../lib/samples/gesort_es.so" "$sortdir/ZQsortEvent.so"
chown -R sasuser:sasuser "$chain/exp" "$sortdir"
start pellorin -- "$BIN/Pellorin" -f
wait_for "$work/pellorin.out" "Server Installed"
export EXPERIMENTDIR="$chain/exp"
q experiment >/dev/null
q claim sort.localhost sasuser >/dev/null
shm="/sort$sortdir/spec"
for c in $(seq 0 $((channels - 1))); do q create "$(printf '%s/ge%02d' "$shm" "$c")" 4 16384 >/dev/null; done
q createall "$shm" >/dev/null
say "spectra ge00..ge$((channels - 1)) (16384 channels of 32 bits) laid out in Pellorin's store"
(cd "$sortdir" && exec env PATH="$BIN:$PATH" setpriv --reuid=sasuser --regid=sasuser --clear-groups \
    "$BIN/ZQsortSchedule" -d "$sortdir" -p 15011) > "$work/sched.out" 2>&1 &
demo_pids[sched]=$!
wait_for "$work/sched.out" "Command thread entered"
zq() { "$BIN/zqsoap" --port 15011 "$@"; }
zq s specdir "$sortdir/spec" >/dev/null
zq s dir "$sortdir" >/dev/null
for _ in $(seq 100); do
  zq s ready >/dev/null || true
  grep -q "ZQsort processes ready for Use" "$work/sched.out" && break
  sleep 0.1
done
ask "i handler .../ZQsortInputTarquenDisc  (the input plug-in)" -- zq i handler "$BIN/../lib/ZQsortInputTarquenDisc"
zq o handler 1 "$BIN/../lib/ZQsortOutputNull" >/dev/null
ask "s run, s go  (sort every record of rundata)" -- bash -c '"$0" --port 15011 s run && "$0" --port 15011 s go' "$BIN/zqsoap"
for _ in $(seq 600); do grep -q "Sort finished" "$sortdir/sortlog" 2>/dev/null && break; sleep 0.1; done
check "the sort finished" -- grep -q "Sort finished" "$sortdir/sortlog"
zq s exit >/dev/null || true
for _ in $(seq 100); do kill -0 "${demo_pids[sched]}" 2>/dev/null || break; sleep 0.1; done
unset "demo_pids[sched]"
grep -o "gesort: .*" "$work/sched.out" | sed 's/^/   /' || true
sorted=0
for c in $(seq 0 $((channels - 1))); do
  n=$(q read "$(printf '%s/ge%02d' "$shm" "$c")" 4 0 16384 | tr ' ' '\n' | awk '{ s += $1 } END { print s + 0 }')
  sorted=$((sorted + n))
  [ "$c" -eq 0 ] && ge00=$n
done
hits=$(grep -o "gesort: [0-9]* events, [0-9]* detector hits" "$work/sched.out" | tail -1 | awk '{print $4}')
events=$(grep -o "gesort: [0-9]* events" "$work/sched.out" | tail -1 | awk '{print $2}')
means "the sort read ${events:-?} events; the spectra hold $sorted counts; the user sort"
means "counted ${hits:-?} detector hits"
check "the sort read every event the event builder wrote" -- test "${events:-x}" = "$found"
check "every detector hit the user sort saw is a count in the spectra" -- test "$sorted" = "${hits:-x}"
means "detector 0's spectrum holds $ge00 counts; the event builder's all.e held $histogrammed"
check "the sort of the events and the event builder's histogram agree on detector 0" -- \
    test "$ge00" = "$histogrammed"

say "4. The fit: Zestrel fits the two strong lines of detector $show (1173.2 and"
say "   1332.5 keV, emitted equally often) in the spectrum Pellorin serves."
spec=$(printf '%s/ge%02d' "$shm" "$show")
n=0
: > "$chain/fit-planted"
for e in 1173.2 1332.5; do
  n=$((n + 1))
  read -r ch sg < <(awk -v e="$e" '$1 == e { print $3, $4 }' "$chain/planted.txt")
  lo=$(awk -v c="$ch" -v s="$sg" 'BEGIN { printf "%d", c - 6 * s }')
  hi=$(awk -v c="$ch" -v s="$sg" 'BEGIN { printf "%d", c + 6 * s }')
  guess=$(awk -v c="$ch" 'BEGIN { printf "%d", int(c / 10 + 0.5) * 10 }')
  say "$ Zestrel -spectrum .../ge$(printf %02d "$show") -limit $lo $hi -peaks $guess -widths 10 -order 1"
  as_sasuser "$BIN/Zestrel" -spectrum "$spec" -limit "$lo" "$hi" -peaks "$guess" -widths 10 -order 1 \
      > "$chain/fit$n.out" || true
  awk -v c="$ch" -v s="$sg" 'BEGIN { printf "1 %.2f %.2f 0\n", c, 2.3548 * s }' > "$chain/fit-planted$n"
  ask "$e keV line: fitted beside planted (peakgen compare)" -- "$BIN/peakgen" compare "$chain/fit-planted$n" < "$chain/fit$n.out"
  read -r _ pc fc _ sc _ fa _ sa pw fw _ sw <<< "$(awk '$1 == 1' <<< "$reply")"
  eval "fc$n=$fc sc$n=$sc pc$n=$pc fa$n=$fa sa$n=$sa pw$n=$pw fw$n=$fw sw$n=$sw"
done
within() { awk -v f="$1" -v p="$2" -v n="$3" -v s="$4" 'BEGIN { d = f - p; if (d < 0) d = -d; exit !(d < n * s) }'; }
check "both centroids within 4 standard errors of the planted channels" -- \
    bash -c "$(declare -f within); within $fc1 $pc1 4 $sc1 && within $fc2 $pc2 4 $sc2"
means "the generator plants no area, only the lines' shares: both lines are emitted equally often"
check "both widths (FWHM) within 4 standard errors of the planted ones" -- \
    bash -c "$(declare -f within); within $fw1 $pw1 4 $sw1 && within $fw2 $pw2 4 $sw2"
check "the two lines' areas agree within 4 standard errors (planted equal)" -- \
    bash -c "$(declare -f within); within $fa1 $fa2 4 $(awk -v a="$sa1" -v b="$sa2" 'BEGIN { print sqrt(a*a + b*b) }')"
stop pellorin
unset EXPERIMENTDIR
result "sort: $events events, $sorted detector hits into $channels spectra; fit of detector $show: $fc1 ± $sc1 (planted $pc1), $fc2 ± $sc2 (planted $pc2); areas $fa1 and $fa2"
