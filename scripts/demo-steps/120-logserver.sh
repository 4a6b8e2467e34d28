# title: Message logger: logserver writes the programs' messages, one file a day
say "Programs send their messages (class, severity, text) to logserver over RPC"
say "(UDP 10240); it writes them to one file per day in its log directory."
mkdir -p "$work/log"
start logserver -- "$BIN/logserver" "$work/log"
wait_for "$work/logserver.out" "Entering server loop"
ask "what logserver said when it started" -- cat "$work/logserver.out"
ask "logmsg --class 9 --severity 3 \"demo: hello from libvorsk\"" -- \
    "$BIN/logmsg" --host 127.0.0.1 --class 9 --severity 3 "demo: hello from libvorsk"
ask "the log file of today" -- cat "$work/log/"*
check "the message is in the log with its class and severity" -- \
    grep -q " 9 3 logmsg .*demo: hello from libvorsk" <<< "$reply"
stop logserver
ask "logserver with a log directory that does not exist" -- "$BIN/logserver" "$work/no/such/dir"
check "refused to start, with a non-zero status" -- test "$rc" -ne 0
result "a message logged with its class and severity; a missing directory refused at start"
