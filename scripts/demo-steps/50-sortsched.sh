# title: Sort scheduler: ZQsortSchedule with stand-in handlers, over SOAP
# needs: root (the scheduler's fixed port and System V objects)
say "ZQsortSchedule runs a sort: it starts the input, event and output handler"
say "processes, hands them runs from its run list and takes commands over SOAP"
say "(zqsoap).  Here the handlers are stand-ins that answer like the real ones."
mkdir -p "$work/zqsort"
printf '%s\n' "A run1" "A run2" "DISC /data/run3 5 9" | "$BIN/zqrundata" make "$work/zqsort/rundata"
say "run list made with zqrundata: run1, run2 (tapes), /data/run3 blocks 5 to 9 (disc)"
PATH="$BIN/zqhandler.d:$PATH" ZQSTUB_LOCALDATA=64 ZQSORT_WAIT_DIVISOR=10 \
    start zqsort -- "$BIN/ZQsortSchedule" -d "$work/zqsort" -p 15011
wait_for "$work/zqsort.out" "Command thread entered"
say "started: key file $(cat "$work/zqsort/.key"), control segment $(stat -c %s /dev/shm/control15011) bytes, $(ipcs -s | grep -ci 3aa3) semaphore sets"
zq() { "$BIN/zqsoap" --port 15011 "$@"; }
ask "S STATE  (the scheduler's state)" -- zq S STATE
check "a fresh scheduler is uninitialised" -- test "$reply" = "OK Uninitialised"
ask "i go  (start the input handler before any set-up)" -- zq i go
means "refused: there is no input handler yet"
zq s dir "$work/zqsort" >/dev/null
ask "i runinfo 1 ?  (run 1 of the run list)" -- zq i runinfo 1 ?
means "run1 from tape (A), from block 1 to the end (2147483647)"
zq o runinfo 1 1 DISC /out/ 0 0 >/dev/null
ask "s ready, then s pids  (the handlers are started)" -- bash -c '"$0" --port 15011 s ready && "$0" --port 15011 s pids' "$BIN/zqsoap"
check "input, event and output handlers running" -- grep -q "Pids Input=[0-9]* Event=[0-9]* Output=[0-9]*" <<< "$reply"
zq i load testin >/dev/null; zq o load 1 testout >/dev/null
ask "i go, then i null  (the sort runs)" -- bash -c '"$0" --port 15011 i go && "$0" --port 15011 i null' "$BIN/zqsoap"
check "the input handler is going" -- grep -q "OK Going" <<< "$reply"
ask "e variable 2 gain 2 16 7, then e variable 1 gain 2 16  (set a sort variable, read it back)" -- \
    bash -c '"$0" --port 15011 e variable 2 gain 2 16 7 && "$0" --port 15011 e variable 1 gain 2 16' "$BIN/zqsoap"
check "the variable reads back 7" -- test "$(tail -1 <<< "$reply")" = "OK 7"
ask "s exit" -- zq s exit
stop zqsort -
check "ZQsortSchedule ended with status 0" -- test "$rc" -eq 0
check "its semaphore sets and control segment are removed" -- \
    bash -c '! ipcs -s | grep -qi 3aa3 && [ ! -e /dev/shm/control15011 ]'
ask "last line of the sort log" -- tail -1 "$work/zqsort/sortlog"
result "run list read, handlers started, sort variable set and read, clean exit"
