#!/usr/bin/env bash
# scripts/build's job count: one a core, but no more than the available
# memory holds at about 600 MB a job, with a line on standard error when that
# is fewer jobs than cores.  The cores and MemAvailable are faked through the
# variables scripts/build reads for tests.
set -euo pipefail
: "${PLOSK_SOURCE:?}"
source "$PLOSK_SOURCE/scripts/build"
fail=0
#     cores  MemAvailable kB  jobs  says
cases="15    8388608          13    yes
       15    24117248         15    no
       8     4915200          8     no
       8     4915199          7     yes
       4     102400           1     yes
       1     102400           1     no"
while read -r cores mem want says; do
  err=$(mktemp)
  got=$(PLOSK_BUILD_CORES=$cores PLOSK_BUILD_MEMAVAILABLE_KB=$mem build_jobs 2>"$err")
  said=no; [ -s "$err" ] && said=yes
  if [ "$got" != "$want" ] || [ "$said" != "$says" ]; then
    echo "FAIL: $cores cores, $mem kB: $got jobs (want $want), message: $said (want $says): $(cat "$err")"
    fail=1
  fi
  rm -f "$err"
done <<<"$cases"
# The message names the jobs, the cores and the memory.
msg=$(PLOSK_BUILD_CORES=15 PLOSK_BUILD_MEMAVAILABLE_KB=8388608 build_jobs 2>&1 >/dev/null)
[ "$msg" = "build: 13 jobs for 15 cores: 8192 MB of memory available, about 600 MB a job" ] \
  || { echo "FAIL: message '$msg'"; fail=1; }
# The real figures give a count between 1 and the cores.
real=$(build_jobs 2>/dev/null)
[ "$real" -ge 1 ] && [ "$real" -le "$(nproc)" ] || { echo "FAIL: $real jobs on this machine"; fail=1; }
[ $fail = 0 ] && echo "build jobs: every case as expected"
exit $fail
