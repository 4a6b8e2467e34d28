#!/usr/bin/env bash
# rpcinfo calls the null procedure of the test KLV server: the program
# number follows the port, both versions answer, and a version-1 server
# refuses version 2.  The server registers nothing with the port mapper, so
# rpcinfo is given the universal address (host.port-high.port-low).
set -euo pipefail
"$PLOSK_BIN/klv_fake_server" -p 11220 >/dev/null &
"$PLOSK_BIN/klv_fake_server" -p 10223 --v1-only >/dev/null &
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

ping() { rpcinfo -T udp -a "127.0.0.1.$(($1 / 256)).$(($1 % 256))" "$2" "$3" 2>&1; }

for i in $(seq 200); do
  ping 11220 28000220 2 >/dev/null && ping 10223 28000223 1 >/dev/null && break
  sleep 0.05
done
for case in "11220 28000220 1" "11220 28000220 2" "10223 28000223 1"; do
  set -- $case
  out=$(ping "$1" "$2" "$3")
  echo "$out"
  [ "$out" = "program $2 version $3 ready and waiting" ]
done
# Not served: version 2 of the version-1 server, and a program that does
# not belong to the port.
for case in "10223 28000223 2" "11220 28000221 2"; do
  set -- $case
  if ping "$1" "$2" "$3"; then echo "port $1 answered program $2 version $3"; exit 1; fi
done
echo ok
