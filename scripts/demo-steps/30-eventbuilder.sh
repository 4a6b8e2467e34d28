# title: Event builder: VKNmain run through its states over SOAP
# needs: root (VKNmain's fixed port and shared-memory names, and Pellorin's)
say "VKNmain is the master of the event builder: it makes the control block and the"
say "buffer pools, starts its five workers (here stand-ins that answer the run"
say "states) and is driven over SOAP on port 15560.  At INITIALISE the stages"
say "declare their statistics spectra in the spectrum server Pellorin."
start pellorin -- "$BIN/Pellorin" -f /tmp/caps
for _ in $(seq 50); do "$BIN/sasclient" -n null >/dev/null 2>&1 && break; sleep 0.1; done
# VKNmain claims the apparatus "vkneb.localhost" (resource "vkneb" on this
# host) as the user it runs as; the server trusts that user's requests from
# the address of this host's name (a private /etc/hosts in this namespace).
printf '127.0.0.1 localhost\n127.0.0.2 %s\n' "$(hostname)" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
trap 'umount /etc/hosts 2>/dev/null || true; end_started' EXIT
eb=/tmp/ebdemo
mkdir -p "$eb/config" "$eb/spec"
sed "s|^bindir .*|bindir $BIN/ebworker.d|" "$PLOSK_SOURCE/samples/eventbuilder/Linux64_eb.cf" \
    > "$eb/config/Linux64_eb.cf"
say "configuration: samples/eventbuilder/Linux64_eb.cf, bindir pointing at the stand-ins"
chown -R sasuser:sasuser "$eb"
VKNBASE="$eb" EBWORKER_SPECTRA=1 VKN_EB_WAIT_DIVISOR=10 \
    start vknmain -- setpriv --reuid=sasuser --regid=sasuser --clear-groups "$BIN/VKNmain"
wait_for "$work/vknmain.out" "VKN processes ready for Use"
soap() { "$PLOSK_SOURCE/samples/eventbuilder/vknsoap" "$@" || true; }  # its reply, or "fault: ..."
state_becomes() {  # up to 10 s for the master's state to read $1
  for _ in $(seq 100); do [ "$(soap config state ?)" = "$1" ] && return 0; sleep 0.1; done
  return 1
}
ask "config state ?  (the master's run state)" -- soap config state ?
check "a fresh master waits for INITIALISE" -- test "$reply" = INITIALISEREADY
ask "config state GO, before INITIALISE" -- soap config state GO
means "refused: GO needs an initialised event builder"
check "GO before INITIALISE is a SOAP fault" -- grep -q "Invalid State Change" <<< "$reply"
soap config resource vkneb >/dev/null
soap config specdir "$eb/spec" >/dev/null
say "config resource vkneb, config specdir $eb/spec: where its spectra go"
ask "config state INITIALISE" -- soap config state INITIALISE
check "the state became INITIALISED" -- state_becomes INITIALISED
ask "config state GO (the stand-in event search adds counts to its spectra)" -- soap config state GO
check "the state became GOING" -- state_becomes GOING
ask "config state STOP" -- soap config state STOP
check "the state became STOPPED" -- state_becomes STOPPED
cap=$("$BIN/sasclient" auth sasuser spectra1 1 | awk '/^cap/ {print $2}')
ask "read ebstub_hits channels 0..11 through Pellorin (32-bit signed)" -- \
    "$BIN/sasclient" read "$cap" "$eb/spec/ebstub_hits" 1 0 12 0 12 5
means "$(flags "$(field flag)"); the stand-in counts 7 in channel 3 and 1 in channel 10"
check "ebstub_hits holds the stand-in's counts" -- test "$(field values)" = "0 0 0 7 0 0 0 0 0 0 1 0"
ask "config state EXIT" -- soap config state EXIT
stop vknmain -
check "VKNmain ended with status 0" -- test "$rc" -eq 0
check "no pid files left (/run/plosk for root, /tmp for a user)" -- bash -c '! ls /run/plosk/.pid_VKN* /tmp/.pid_VKN* 2>/dev/null'
result "INITIALISE, GO, STOP, EXIT in order; statistics spectra made and filled in Pellorin"
