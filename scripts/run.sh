#!/usr/bin/env bash
# The main job, on a fresh Debian 12 machine:
#   scripts/run.sh          set up the machine, build the windows preset, register
#                           ZerloHelperService with Wine's service control manager in a Wine prefix
#                           of its own (build/windows/run/wineprefix), start it, show a ping, a
#                           start of the sample child and its logs with curl, and leave the service
#                           running
#   scripts/run.sh stop     stop the service and the prefix's Wine processes
# The prefix is not the one the tests use (build/windows/wineprefix), so scripts/test.sh can stop
# and restart theirs while this service keeps serving.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BUILD=$ROOT/build/windows
RUN_DIR=$BUILD/run
NAME=ZerloHelperService
URL=http://127.0.0.1:47890

say() { printf '\n== %s\n' "$*"; }
# Windows path of a Linux path, through Wine's Z: drive.
winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
# Wine's output goes to a file, never through a pipe (its helper processes keep pipes open).
wine_quiet() { "$ZERLO_WINE" "$@" </dev/null >"$BUILD/run-wine.log" 2>&1; }
show() { # show COMMAND...: prints a command, then runs it
    printf '$ %s\n' "$*"
    "$@"
    echo
}

if [[ ${1:-} == stop ]]; then
    [[ -d $RUN_DIR/wineprefix ]] || { echo "run.sh: nothing to stop (no $RUN_DIR/wineprefix)"; exit 0; }
    . scripts/wine-env.sh "$RUN_DIR"
    # The service ends at once on STOP; Wine's net then reports a broken pipe, which is expected.
    wine_quiet net stop "$NAME" || true
    zerlo_wine_down
    echo "run.sh: $NAME stopped, Wine prefix processes ended"
    exit 0
fi
[[ $# -eq 0 ]] || { echo "usage: $0 [stop]" >&2; exit 2; }

say "setup"
scripts/setup.sh
say "build (windows preset)"
cmake --preset windows
cmake --build --preset windows

say "Wine prefix $RUN_DIR/wineprefix"
mkdir -p "$RUN_DIR"
. scripts/wine-env.sh "$RUN_DIR"
zerlo_wine_up
# A service from an earlier run may still be registered or running.
wine_quiet net stop "$NAME" || true
wine_quiet sc delete "$NAME" || true

for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/47890) 2>/dev/null || break
    sleep 0.2
done
if (exec 3<>/dev/tcp/127.0.0.1/47890) 2>/dev/null; then
    echo "run.sh: another program listens on 127.0.0.1:47890; stop it first" >&2
    exit 1
fi

SERVICE_WIN=$(winpath "$BUILD/$NAME.exe")
say "register and start the service"
echo "\$ wine sc create $NAME binPath= \"$SERVICE_WIN\" type= own start= demand"
wine_quiet sc create "$NAME" binPath= "$SERVICE_WIN" type= own start= demand ||
    { cat "$BUILD/run-wine.log" >&2; exit 1; }
echo "\$ wine net start $NAME"
wine_quiet net start "$NAME" || { cat "$BUILD/run-wine.log" >&2; exit 1; }
cat "$BUILD/run-wine.log"
for _ in $(seq 150); do
    curl -s -o /dev/null -m 2 "$URL/ping" && break
    sleep 0.2
done

say "the API"
show curl -sS "$URL/ping"
# The service starts the approved program only from where administrators alone can change it:
# the sample child goes under Program Files of the prefix, as an installer would put it.
SAMPLE_DIR="$WINEPREFIX/drive_c/Program Files/ZerloSample"
mkdir -p "$SAMPLE_DIR" && chmod 755 "$SAMPLE_DIR" && cp "$BUILD/sample_child.exe" "$SAMPLE_DIR/" &&
    chmod 755 "$SAMPLE_DIR/sample_child.exe" || exit 1
CHILD_WIN='C:\Program Files\ZerloSample\sample_child.exe'
# The sample child writes two lines to standard error and ends.
ARG="@err:$(printf 'hello from the sample child\n' | od -An -tx1 | tr -d ' \n'),lines:2"
BODY=$(printf '{"path":"%s","arg":"%s"}' "${CHILD_WIN//\\/\\\\}" "$ARG")
echo "\$ curl -sS -X POST -H 'Content-Type: application/json' --data '$BODY' $URL/start"
curl -sS -w 'HTTP %{http_code}, body of %{size_download} bytes (empty: launched)\n' -o /dev/null \
    -X POST -H 'Content-Type: application/json' --data "$BODY" "$URL/start"
echo
for _ in $(seq 100); do
    [[ $(curl -s "$URL/logs") == *"line 2"* ]] && break
    sleep 0.2
done
show curl -sS "$URL/logs"

say "running"
echo "$NAME runs under Wine (prefix $RUN_DIR/wineprefix) and serves $URL."
echo "Stop it with: scripts/run.sh stop"
