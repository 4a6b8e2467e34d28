# Helpers of the demo's steps (sourced by scripts/demo-run).  Every step
# prints what it asks, what comes back and what that means, and records its
# checks for the summary at the end.
#
#   say TEXT...            a line of the story
#   ask WHAT -- CMD...     runs CMD, prints "ask WHAT" and its reply (stdout and
#                          stderr, indented); the reply is in $reply, the status
#                          in $rc; a failing CMD does not end the step
#   means TEXT...          what the last reply means
#   check TEXT -- CMD...   CMD's status 0 is a passed check, else a failed one
#   result TEXT...         a line for the summary (how well the step did)
#   start NAME -- CMD...   runs CMD in the background, its output in
#                          $work/NAME.out; it is ended when the step ends
#   stop NAME [SIGNAL|-]   sends SIGNAL (default TERM; - sends none), waits for
#                          it to end; its status in $rc
#   wait_for FILE TEXT     up to 10 s for TEXT to appear in FILE
#   flags HEX              the meaning of a read's flag word
#   field NAME             the field NAME of the last sasclient reply
#   gamma_counts [OPT...]  the counts of the demo's planted gamma-ray spectrum
#   as_sasuser CMD...      CMD as the test user sasuser; q ARGS: qxcall as sasuser
#   sort_experiment DIR... Pellorin started, an experiment claiming its store
#
# A new step: a file scripts/demo-steps/NN-name.sh starting with
# "# title: ..." (and "# needs: root" when it needs root), built of these.
: "${BIN:?}" "${work:?}" "${DEMO_STEP:?}" "${PLOSK_SOURCE:?}"

say() { printf '   %s\n' "$*"; }

ask() {
  local what=$1; shift; [ "$1" = -- ] && shift
  rc=0
  reply=$("$@" 2>&1) || rc=$?
  printf '   ask    %s\n' "$what"
  if [ -z "$reply" ]; then
    printf '   reply  (nothing)%s\n' "$([ $rc -eq 0 ] || echo ", status $rc")"
  else
    printf '%s\n' "$reply" | sed '1s/^/   reply  /; 2,$s/^/          /'
    [ $rc -eq 0 ] || printf '          (status %d)\n' "$rc"
  fi
}

means() { printf '   means  %s\n' "$*"; }

check() {
  local text=$1; shift; [ "$1" = -- ] && shift
  if "$@" >/dev/null 2>&1; then
    printf '   check  ok      %s\n' "$text"
    printf 'ok\t%s\t%s\n' "$DEMO_STEP" "$text" >> "$work/checks"
  else
    printf '   check  FAILED  %s\n' "$text"
    printf 'FAILED\t%s\t%s\n' "$DEMO_STEP" "$text" >> "$work/checks"
  fi
}

result() { printf '%s\t%s\n' "$DEMO_STEP" "$*" >> "$work/results"; }

declare -A demo_pids=()
start() {
  local name=$1; shift; [ "$1" = -- ] && shift
  "$@" > "$work/$name.out" 2>&1 &
  demo_pids[$name]=$!
}
stop() {
  local pid=${demo_pids[$1]}
  unset "demo_pids[$1]"
  [ "${2:-}" = - ] || kill -"${2:-TERM}" "$pid" 2>/dev/null || true
  rc=0; wait "$pid" || rc=$?
}
end_started() {
  local n
  for n in "${!demo_pids[@]}"; do kill "${demo_pids[$n]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap end_started EXIT

wait_for() {
  local _
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "demo: timed out waiting for '$2' in $1" >&2; return 1
}

flags() {
  local f=$(( $1 )) t=()
  (( f & 1 )) && t+=("bit 0: values in this host's byte order (little-endian)")
  if (( f & 0xfffffffe )); then t+=("overflow: a value did not fit the type asked for"); else t+=("no overflow"); fi
  local IFS=';'; echo "flag $1 = ${t[*]}" | sed 's/;/; /g'
}

# The field of a sasclient reply: field NAME (from $reply).
field() { printf '%s\n' "$reply" | sed -n "s/^$1 //p" | head -1; }

# The demo's gamma-ray spectrum, 1024 channels: two Gaussian peaks of FWHM 5
# at 300.4 (area 30000) and 322.0 (area 9000) on a sloping background,
# Poisson counts.  Further peakgen options follow (--planted FILE).
gamma_counts() {
  "$BIN/peakgen" make --channels 1024 --seed 3 --background 40,-0.02 --origin 270 \
      --peak 300.4,5,30000 --peak 322.0,5,9000 "$@"
}

# Pellorin trusts this host for users other than root: the sort's programs
# run as the test user sasuser.
as_sasuser() { setpriv --reuid=sasuser --regid=sasuser --clear-groups "$@"; }
q() { as_sasuser "$BIN/qxcall" "$@"; }

# sort_experiment DIR...: starts Pellorin, makes the directories DIR (the
# first the experiment, EXPERIMENTDIR) for sasuser and claims the sort's
# server in the experiment.
sort_experiment() {
  mkdir -p "$@"
  chmod 755 "$work"
  chown sasuser:sasuser "$@"
  start pellorin -- "$BIN/Pellorin" -f
  wait_for "$work/pellorin.out" "Server Installed"
  export EXPERIMENTDIR=$1
  q experiment
  q claim sort.localhost sasuser
}
