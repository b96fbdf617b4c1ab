# Pieces shared by the end-to-end scripts that drive Windows programs under Wine; sourced after
# wine-env.sh, with WORK (a scratch folder), URL (the API's base address) and PROBE_EXE (the
# service_probe program) set.

# Windows path of a Linux path, through Wine's Z: drive.
winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }

# launchable_copy LINUX_EXE: copies a program to C:\zerlo-e2e of the prefix (after zerlo_wine_up)
# and prints its Windows path. The service starts a program only from folders that others cannot
# change: the clone may lie anywhere (under /tmp, which Wine shows as writable by everyone), C:\ is
# the prefix's own drive_c, made writable by its owner alone here.
launchable_copy() {
    local folder=$WINEPREFIX/drive_c/zerlo-e2e name
    name=$(basename "$1")
    chmod go-w "$WINEPREFIX/drive_c" && mkdir -p "$folder" && chmod 755 "$folder" &&
        cp "$1" "$folder/$name" && chmod 755 "$folder/$name" || return 1
    printf 'C:\\zerlo-e2e\\%s' "$name"
}

failures=0
pass() { printf '  ok    %s\n' "$*"; }
fail() { printf '  FAIL  %s\n' "$*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION ACTUAL EXPECTED
    if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1: got [$2], want [$3]"; fi
}
section() { printf '\n== %s\n' "$*"; }
wait_until() { # wait_until SECONDS COMMAND...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

# wine_run NAME PROGRAM ARGS...: runs a Windows program, its output in $WORK/NAME.out/.err; the
# exit code is returned. Never through a pipe (see wine-env.sh).
wine_run() {
    local name=$1
    shift
    "$ZERLO_WINE" "$@" </dev/null >"$WORK/$name.out" 2>"$WORK/$name.err"
}
# probe NAME ARGS...: service_probe's one output line, in $REPLY.
probe() {
    local name=$1
    shift
    wine_run "$name" "$PROBE_EXE" "$@"
    REPLY=$(tr -d '\r' <"$WORK/$name.out")
}
field() { # field KEY LINE
    local pattern="(^| )$1=([^ ]*)"
    [[ $2 =~ $pattern ]] && printf '%s' "${BASH_REMATCH[2]}"
}

# HTTP through curl (a Linux program: its output can be read directly).
http() { # http METHOD PATH [JSON]: sets STATUS, BODY, CTYPE
    local method=$1 path=$2 body=${3-}
    local args=(-s -m 30 -o "$WORK/body" -D "$WORK/headers" -w '%{http_code}' -X "$method")
    [[ -n $body ]] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
    STATUS=$(curl "${args[@]}" "$URL$path") || STATUS=000
    BODY=$(cat "$WORK/body" 2>/dev/null)
    CTYPE=$(sed -n 's/^[Cc]ontent-[Tt]ype: *\(.*\)\r$/\1/p' "$WORK/headers" 2>/dev/null)
}
# Whether something listens on 127.0.0.1:47890 in this network namespace, from the kernel's table:
# no connection is made, since a connect while nothing listens may be given 47890 as its own port
# (it lies in the ephemeral range) and make the service's bind fail meanwhile.
port_listening() { awk '$2 == "0100007F:BB12" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp; }
port_free() { ! port_listening; }
ping_ok() { port_listening && http GET /ping && [[ $STATUS == 200 ]]; }
# wait_serving [LIMIT]: waits for the service by what it reports: the service manager's state until
# it is RUNNING, then the API while the service's process lives. Fails at once when the service is
# stopped or its process has ended; LIMIT (240 s) only ends a start that never finishes. REPLY is
# the last status line.
wait_serving() {
    local deadline=$((SECONDS + ${1:-240})) state status_line
    while :; do
        probe status status
        state=$(field state "$REPLY")
        [[ $state == 1 || $state == 4 ]] && break
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
    [[ $state == 4 ]] || return 1
    status_line=$REPLY
    until ping_ok; do
        probe alive alive "$(field pid "$status_line")"
        [[ $(field alive "$REPLY") == 1 ]] || { REPLY="$status_line (its process has ended)"; return 1; }
        ((SECONDS < deadline)) || { REPLY=$status_line; return 1; }
        sleep 0.2
    done
    REPLY=$status_line
}
