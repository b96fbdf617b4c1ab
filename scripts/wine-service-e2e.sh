#!/usr/bin/env bash
# End-to-end run of the Windows build as a real service under Wine's service control manager:
#   scripts/wine-service-e2e.sh [BUILD_DIR]        (default build/windows, already built)
# Registers ZerloHelperService in the build's Wine prefix, starts it through the manager and
# checks the API (ping, start of the sample child, logs, stop), the controls, the stop while a
# child runs, start parameters, the start from a console and the start with port 47890 taken.
# Exits non-zero when a check fails, 77 when it cannot be kept apart from port 47890 of the
# machine (see scripts/wine-private-net). Leaves the service stopped and unregistered.
#
# Wine's own sc.exe has no interrogate, pause, control or queryex, so controls, status and the
# service's process go through tests/host/service_probe.exe. Wine's output is never read through
# a pipe or $(...) (its helper processes keep such pipes open): it goes to files.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/windows}" && pwd)
# The service binds 127.0.0.1:47890: in a network namespace of its own, the build's prefix with a
# wineserver of its own in there.
[[ -n ${ZERLO_WINE_PRIVATE_NET:-} ]] || exec "$ROOT/scripts/wine-private-net" "$BUILD" bash "${BASH_SOURCE[0]}" "$BUILD"
SERVICE_EXE=$BUILD/ZerloHelperService.exe
CHILD_EXE=$BUILD/sample_child.exe
PROBE_EXE=$BUILD/tests/host/service_probe.exe
DIGEST_HEADER=$BUILD/generated/allowed_digest.h
URL=http://127.0.0.1:47890
NAME=ZerloHelperService

for file in "$SERVICE_EXE" "$CHILD_EXE" "$PROBE_EXE" "$DIGEST_HEADER"; do
    [[ -f $file ]] || { echo "wine-service-e2e: missing $file (build the windows preset first)" >&2; exit 2; }
done
DIGEST=$(sed -n 's/.*ALLOWED_SHA256\[\] = "\([0-9a-f]\{64\}\)".*/\1/p' "$DIGEST_HEADER")
[[ ${#DIGEST} == 64 ]] || { echo "wine-service-e2e: no digest in $DIGEST_HEADER" >&2; exit 2; }

. "$ROOT/scripts/wine-env.sh" "$BUILD"
WORK=$BUILD/service-e2e
rm -rf "$WORK"
mkdir -p "$WORK"

. "$ROOT/scripts/wine-e2e-common.sh"
SERVICE_WIN=$(winpath "$SERVICE_EXE")
# Wine's ReportEventW writes each event's text to the debug channel "eventlog" (warnings on its
# warn class), which the service sends to the prefix's log.
export WINEDEBUG=-all,err+eventlog,warn+eventlog

start_json() { printf '{"path":"%s","arg":"%s"}' "${CHILD_WIN//\\/\\\\}" "$1"; }
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
# The pid of the newest child that ran "@pid,...", from the logs.
last_child_pid() {
    http GET /logs
    CHILD_PID=$(printf '%s\n' "$BODY" | sed -n 's/^pid=\([0-9]*\)$/\1/p' | tail -n 1)
    [[ -n $CHILD_PID && $CHILD_PID != "${1:-}" ]]
}
stop_service() { # sends STOP when the service process runs; sets STOP_LINE
    probe status status
    local pid
    pid=$(field pid "$REPLY")
    STOP_LINE=
    if [[ -n $pid && $pid != 0 ]]; then
        probe alive alive "$pid"
        [[ $(field alive "$REPLY") == 1 ]] || return 0
        probe stop stop-and-wait 30000
        STOP_LINE=$REPLY
    fi
}
LEFTOVER_PIDS=()
cleanup() {
    stop_service >/dev/null 2>&1
    local pid
    for pid in "${LEFTOVER_PIDS[@]}"; do probe kill kill "$pid" >/dev/null 2>&1; done
    wine_run delete sc delete "$NAME"
    [[ -n ${LISTENER_PID:-} ]] && kill "$LISTENER_PID" 2>/dev/null
}
trap cleanup EXIT

echo "wine-service-e2e: $SERVICE_EXE (digest $DIGEST), prefix $WINEPREFIX"
zerlo_wine_up || exit 1
CHILD_WIN=$(launchable_copy "$CHILD_EXE") || { echo "wine-service-e2e: cannot copy the sample child" >&2; exit 1; }
if ! wait_until 120 port_free; then
    echo "wine-service-e2e: port 47890 stays taken by another program" >&2
    exit 1
fi

section "started from a console"
wine_run console "$SERVICE_EXE" a b c
code=$?
probe message message 1063
expected="Error: Windows API call StartServiceCtrlDispatcherW failed: code 1063, \"$REPLY\""
check "exit code" "$code" 1
# Compare bytes: exactly one line, a bare LF at its end, nothing else on either stream.
printf '%s\n' "$expected" >"$WORK/console.expected"
if cmp -s "$WORK/console.err" "$WORK/console.expected"; then
    pass "standard error is exactly: $expected\\n"
else
    fail "standard error: $(od -c "$WORK/console.err" | head -n 5)"
fi
check "standard output" "$(wc -c <"$WORK/console.out")" 0
check "no listener left behind" "$(port_free && echo free)" free

section "registered and started with start parameters (sc create, sc start $NAME a b c)"
wine_run delete sc delete "$NAME"
wine_run create sc create "$NAME" binPath= "$SERVICE_WIN" type= own start= demand
check "sc create" "$?" 0
wine_run start sc start "$NAME" a b c
check "sc start with parameters" "$?" 0
if wait_serving; then pass "reported RUNNING, and the API answers"; else
    fail "not serving: the service manager says [$REPLY]; sc said: $(cat "$WORK/start.out" "$WORK/start.err")"
    exit 1
fi
probe status status
check "state RUNNING, accepts STOP only, no exit codes" \
    "$(field state "$REPLY") $(field accepted "$REPLY") $(field win32_exit "$REPLY") $(field specific_exit "$REPLY")" "4 1 0 0"
SERVICE_PID=$(field pid "$REPLY")

section "the API"
http GET /ping
check "GET /ping" "$STATUS $CTYPE $BODY" "200 text/plain; charset=utf-8 $DIGEST"
marker="hello from the sample child"
http POST /start "$(start_json "@pid,grandchild:120000,err:$(hex "$marker")0a,sleep:60000")"
check "POST /start of the sample child" "$STATUS [$BODY]" "200 []"
if wait_until 30 last_child_pid; then pass "the child wrote its pid ($CHILD_PID)"; else fail "no pid in the logs: [$BODY]"; fi
FIRST_CHILD=$CHILD_PID
LEFTOVER_PIDS+=("$FIRST_CHILD")
# The copy of itself a child started (its `grandchild:` step), as GRANDCHILD. By name: a child of
# the service has no console, and Wine gives it one through a conhost.exe that the child starts.
grandchild_of() {
    probe children children "$1" sample_child.exe
    GRANDCHILD=$(field children "$REPLY")
    [[ -n $GRANDCHILD ]]
}
if wait_until 30 grandchild_of "$FIRST_CHILD"; then pass "the child started a process of its own ($GRANDCHILD)"; else
    fail "no process started by the child: [$REPLY]"; fi
FIRST_GRANDCHILD=$GRANDCHILD
LEFTOVER_PIDS+=("$FIRST_GRANDCHILD")
log_has_marker() { http GET /logs; [[ $BODY == *"$marker"* ]]; }
wait_until 30 log_has_marker
check "GET /logs: status and content type" "$STATUS $CTYPE" "200 text/plain"
printf 'pid=%s\n\n%s\n' "$FIRST_CHILD" "$marker" >"$WORK/logs.expected"
if cmp -s "$WORK/body" "$WORK/logs.expected"; then pass "GET /logs: the child's two lines"; else
    fail "GET /logs body: $(od -c "$WORK/body" | head -n 4)"; fi
PROBE_WIN=$(winpath "$PROBE_EXE")
http POST /start "{\"path\":\"${PROBE_WIN//\\/\\\\}\",\"arg\":\"x\"}"
[[ $STATUS == 200 && $BODY == *"$DIGEST"* && -n $BODY ]] && pass "another executable is refused: $BODY" ||
    fail "another executable: $STATUS [$BODY]"
probe alive alive "$FIRST_CHILD"
check "the first child still runs after the refusal" "$(field alive "$REPLY")" 1
http POST /stop
check "POST /stop" "$STATUS [$BODY]" "200 []"
probe alive alive "$FIRST_CHILD"
check "the child has ended" "$(field alive "$REPLY")" 0
probe alive alive "$FIRST_GRANDCHILD"
check "the process the child started has ended with it" "$(field alive "$REPLY")" 0

section "the launch location"
# Wine shows a Unix folder's "other" mode bits as Everyone's rights: 777 lets everyone add files.
OPEN_DIR=$WINEPREFIX/drive_c/zerlo-e2e-open
mkdir -p "$OPEN_DIR" && chmod 777 "$OPEN_DIR" && cp "$CHILD_EXE" "$OPEN_DIR/sample_child.exe"
OPEN_JSON='{"path":"C:\\zerlo-e2e-open\\sample_child.exe","arg":"@pid"}'
refusal='The file was not started: C:\zerlo-e2e-open can be changed by users other than administrators.'
http POST /start "$(start_json "@pid,sleep:60000")"
check "the approved copy in a folder only the service's account can change is started" "$STATUS [$BODY]" "200 []"
if wait_until 30 last_child_pid "$FIRST_CHILD"; then pass "it runs ($CHILD_PID)"; else fail "no new pid in the logs"; fi
KEPT_CHILD=$CHILD_PID
LEFTOVER_PIDS+=("$KEPT_CHILD")
log_lines_before=$(wc -l <"$ZERLO_WINE_LOG")
http POST /start "$OPEN_JSON"
check "the same file in a folder everyone may add files to is refused (HTTP/1.1)" "$STATUS $CTYPE [$BODY]" \
    "200 text/plain; charset=utf-8 [$refusal]"
STATUS=$(curl -s -m 30 --http2-prior-knowledge -o "$WORK/body" -w '%{http_code} %{http_version}' \
    -H 'Content-Type: application/json' --data-binary "$OPEN_JSON" "$URL/start") || STATUS=000
check "and through HTTP/2" "$STATUS [$(cat "$WORK/body")]" "200 2 [$refusal]"
probe alive alive "$KEPT_CHILD"
check "the running child still runs" "$(field alive "$REPLY")" 1
if last_child_pid "$KEPT_CHILD"; then fail "a child was launched ($CHILD_PID)"; else pass "nothing was launched"; fi
# Wine shows each warning as warn:eventlog:ReportEventW L"<text>", backslashes doubled.
refused_events() {
    events=$(tail -n +"$((log_lines_before + 1))" "$ZERLO_WINE_LOG" | tr -d '\r' |
        sed -n 's/^[0-9a-f]*:warn:eventlog:ReportEventW L"\(.*\)"$/\1/p' | sed 's/\\\\/\\/g')
    [[ $(grep -c . <<<"$events") == 2 ]]
}
wait_until 10 refused_events
event_pattern='^A start of C:\\zerlo-e2e-open\\sample_child\.exe was refused: C:\\zerlo-e2e-open can be changed by '
event_pattern+='S-1-1-0 \(add files\)\. Asked by 127\.0\.0\.1:[0-9]+ \(the system names no owner for it\)\.$'
if [[ $(grep -cE "$event_pattern" <<<"$events") == 2 ]]; then pass "a warning event for each: $(head -n 1 <<<"$events")"; else
    fail "events reported: [$events]"; fi
http POST /stop
check "POST /stop" "$STATUS [$BODY]" "200 []"

section "controls"
probe interrogate control 4
check "INTERROGATE: answered, still RUNNING accepting STOP" \
    "$(field result "$REPLY") $(field state "$REPLY") $(field accepted "$REPLY")" "0 4 1"
# Wine's manager refuses PAUSE and CONTINUE itself (1052, not among the accepted controls), and
# SHUTDOWN/PRESHUTDOWN from a program (87); user codes 128..255 reach the handler, which answers
# 120, but Wine's ControlService reports success for them. tests/host checks the handler's answers.
for control in "2 1052 PAUSE" "3 1052 CONTINUE" "5 87 SHUTDOWN" "15 87 PRESHUTDOWN" "200 0 user-200"; do
    read -r number want label <<<"$control"
    probe "control$number" control "$number"
    check "$label: refused as Wine reports ($want), nothing changes" \
        "$(field result "$REPLY") $(field state "$REPLY") $(field accepted "$REPLY") $(field pid "$REPLY")" \
        "$want 4 1 $SERVICE_PID"
done
http GET /ping
check "still serving after the controls" "$STATUS $BODY" "200 $DIGEST"

section "the port is the service's alone"
# The listener is bound for exclusive use: on Windows, a program binding the same address with
# SO_REUSEADDR is refused (10013). Wine 8 refuses such a bind whether or not the option is set, so
# here this shows the contract, not the option.
probe bindreuse bind-reuse 47890
check "another program's bind of 127.0.0.1:47890 with SO_REUSEADDR is refused" "$(field bind "$REPLY")" 10013
http GET /ping
check "the service still answers" "$STATUS $BODY" "200 $DIGEST"

section "STOP while a child runs"
http POST /start "$(start_json "@pid,grandchild:120000,sleep:120000")"
check "POST /start" "$STATUS [$BODY]" "200 []"
if wait_until 30 last_child_pid "$KEPT_CHILD"; then pass "the child runs ($CHILD_PID)"; else fail "no new pid in the logs"; fi
RUNNING_CHILD=$CHILD_PID
LEFTOVER_PIDS+=("$RUNNING_CHILD")
if wait_until 30 grandchild_of "$RUNNING_CHILD"; then pass "the child started a process of its own ($GRANDCHILD)"; else
    fail "no process started by the child: [$REPLY]"; fi
RUNNING_GRANDCHILD=$GRANDCHILD
LEFTOVER_PIDS+=("$RUNNING_GRANDCHILD")
probe stop stop-and-wait 30000
# Wine's ControlService fails with 109 (broken pipe): the process ends inside the handler.
check "the service process ended with exit code 0" "$(field ended "$REPLY") $(field exit "$REPLY")" "1 0"
probe alive alive "$RUNNING_CHILD"
check "the child keeps running" "$(field alive "$REPLY")" 1
probe alive alive "$RUNNING_GRANDCHILD"
check "the process the child started keeps running" "$(field alive "$REPLY")" 1
check "port 47890 is free (the child holds no listener)" "$(port_free && echo free)" free

section "started again with net start: an empty child slot"
wine_run netstart net start "$NAME"
check "net start" "$?" 0
if wait_serving; then pass "reported RUNNING, and the API answers"; else
    fail "not serving after net start: the service manager says [$REPLY]"; fi
http GET /logs
check "the logs are empty" "$STATUS [$BODY]" "200 []"
http POST /stop
check "POST /stop" "$STATUS [$BODY]" "200 []"
probe alive alive "$RUNNING_CHILD"
check "the old child is out of reach and still runs" "$(field alive "$REPLY")" 1
probe alive alive "$RUNNING_GRANDCHILD"
check "so does the process it started" "$(field alive "$REPLY")" 1
probe kill kill "$RUNNING_CHILD"
probe kill kill "$RUNNING_GRANDCHILD"

NATIVE_E2E=
for dir in "$ROOT/build/native-sanitize" "$ROOT/build/native"; do
    [[ -x $dir/tests/e2e/e2e_tests ]] && { NATIVE_E2E=$dir/tests/e2e/e2e_tests; break; }
done
if [[ -n $NATIVE_E2E ]] && ! grep -qs ZERLO_E2E_ALLOWED_SHA256 "$ROOT"/tests/e2e/*.cpp; then
    section "the native end-to-end tests: skipped, they cannot take this build's digest (ZERLO_E2E_ALLOWED_SHA256)"
elif [[ -n $NATIVE_E2E && ${ZERLO_SERVICE_E2E_NATIVE:-1} == 1 ]]; then
    section "the native end-to-end tests against the service under Wine ($NATIVE_E2E)"
    # The native binary knows the native build's digest; this service has the Windows build's.
    if ZERLO_E2E_EXTERNAL=1 ZERLO_E2E_SAMPLE_CHILD=$CHILD_WIN ZERLO_E2E_ALLOWED_SHA256=$DIGEST "$NATIVE_E2E" </dev/null \
        >"$WORK/native-e2e.log" 2>&1; then
        pass "$(grep -E '^\[  PASSED  \]' "$WORK/native-e2e.log")"
    else
        fail "native e2e tests (log: $WORK/native-e2e.log):"
        grep -E '^\[  FAILED  \]' "$WORK/native-e2e.log" | sed 's/^/        /'
    fi
fi

section "HTTP/2 frame-level checks against the service under Wine"
if ZERLO_E2E_EXTERNAL=1 /usr/bin/python3 "$ROOT/tests/e2e/h2_frames.py" external </dev/null >"$WORK/h2-frames.log" 2>&1; then
    pass "$(grep -c "^ok " "$WORK/h2-frames.log") frame-level cases passed"
else
    fail "h2 frame checks (log: $WORK/h2-frames.log):"
    tail -n 20 "$WORK/h2-frames.log" | sed 's/^/        /'
fi

section "slow request heads against the service under Wine (about 35 s)"
if ZERLO_E2E_EXTERNAL=1 /usr/bin/python3 "$ROOT/tests/e2e/slow_heads.py" external </dev/null >"$WORK/slow-heads.log" 2>&1; then
    pass "$(head -n 1 "$WORK/slow-heads.log")"
else
    fail "slow heads (log: $WORK/slow-heads.log):"
    tail -n 20 "$WORK/slow-heads.log" | sed 's/^/        /'
fi

section "bodies, HTTP/2 streams and idle connections against their deadlines (about 70 s)"
if ZERLO_E2E_EXTERNAL=1 ZERLO_E2E_SAMPLE_CHILD=$CHILD_WIN /usr/bin/python3 "$ROOT/tests/e2e/deadlines.py" external \
    </dev/null >"$WORK/deadlines.log" 2>&1; then
    pass "$(grep -c "closed after" "$WORK/deadlines.log") connections checked against their deadlines"
else
    fail "deadlines (log: $WORK/deadlines.log):"
    tail -n 20 "$WORK/deadlines.log" | sed 's/^/        /'
fi

section "the API contract (docs/openapi.yaml) against the service under Wine"
if ZERLO_E2E_EXTERNAL=1 ZERLO_E2E_SAMPLE_CHILD=$CHILD_WIN ZERLO_E2E_OPEN_FOLDER_CHILD='C:\zerlo-e2e-open\sample_child.exe' \
    /usr/bin/python3 "$ROOT/tests/e2e/api_contract.py" external "$ROOT/docs/openapi.yaml" \
    </dev/null >"$WORK/api-contract.log" 2>&1; then
    pass "every reply as the contract describes it (log: $WORK/api-contract.log)"
else
    fail "api contract (log: $WORK/api-contract.log):"
    grep -E '^FAIL' "$WORK/api-contract.log" | head -n 20 | sed 's/^/        /'
fi

rm -rf "$OPEN_DIR"

stop_service
check "stopped before the next check" "$(field exit "$STOP_LINE")" 0

section "port 47890 taken before the start"
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
# Connections of the earlier checks may linger in TIME_WAIT; only a listener must block the port.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 47890)); s.listen(1)
open(sys.argv[1], "w").close(); time.sleep(120)' "$WORK/listener.ready" >"$WORK/listener.log" 2>&1 &
LISTENER_PID=$!
if ! wait_until 10 test -f "$WORK/listener.ready"; then
    fail "the listener did not start: $(cat "$WORK/listener.log")"
    exit 1
fi
wine_run taken sc start "$NAME"
check "sc start" "$?" 0
probe status status
TAKEN_PID=$(field pid "$REPLY")
check "the service reported RUNNING" "$(field state "$REPLY") $(field accepted "$REPLY")" "4 1"
service_gone() { probe alive alive "$TAKEN_PID"; [[ $(field alive "$REPLY") == 0 ]]; }
if wait_until 30 service_gone; then pass "then its process ended"; else fail "the service process still runs"; fi
# Nothing after RUNNING: Wine keeps showing the last reported status of a process that ended.
probe status status
check "no stopped status was reported" "$(field state "$REPLY") $(field win32_exit "$REPLY")" "4 0"
kill "$LISTENER_PID" 2>/dev/null
wait "$LISTENER_PID" 2>/dev/null
LISTENER_PID=

echo
if ((failures)); then
    echo "wine-service-e2e: $failures check(s) FAILED (files in $WORK)"
    exit 1
fi
echo "wine-service-e2e: all checks passed"
