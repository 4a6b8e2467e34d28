#!/usr/bin/env bash
# rpcinfo calls procedure 0 of the logger on UDP 10240.
set -euo pipefail
dir=$(mktemp -d)
mount -t tmpfs tmpfs /run
mkdir -p /run/rpcbind
rpcbind -f &
rpcbind_pid=$!
"$PLOSK_BIN/logserver" "$dir" >"$dir/out" 2>&1 &
logserver_pid=$!
trap 'kill $logserver_pid $rpcbind_pid 2>/dev/null || true' EXIT
for i in $(seq 100); do
  grep -q "Entering server loop" "$dir/out" && rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break
  sleep 0.05
done
"$PLOSK_BIN/logserver_pmap_set"
out=$(rpcinfo -n 10240 -u 127.0.0.1 28000240 1)
echo "$out"
[ "$out" = "program 28000240 version 1 ready and waiting" ]
# Version 2 is not served: rpcinfo reports the mismatch.
if rpcinfo -n 10240 -u 127.0.0.1 28000240 2 >/dev/null 2>&1; then
  echo "version 2 answered"; exit 1
fi
echo ok
