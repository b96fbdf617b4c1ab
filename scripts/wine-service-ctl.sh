#!/usr/bin/env bash
# Registers and starts, or stops, ZerloHelperService in a Wine prefix of its own, for scripts that
# drive the Windows service from inside a private network namespace (the robustness attacks):
#   scripts/wine-service-ctl.sh up   PREFIX_DIR SERVICE_EXE   # prefix PREFIX_DIR/wineprefix
#   scripts/wine-service-ctl.sh status PREFIX_DIR PROBE_EXE # PREFIX_DIR/service-status
#   scripts/wine-service-ctl.sh down PREFIX_DIR
# `up` first ends any wineserver the prefix has (it may live in another network namespace, and
# under Wine the server makes the sockets), starts a new one here, then registers and starts the
# service; it fails only when the service cannot be registered, since `sc start` may give up
# waiting while the service still comes up: callers wait by `status`, the service manager's line
# for the service (tests/host/service_probe.exe status: state, pid, ...). `down` ends every Wine
# process of the prefix. Wine's output goes to PREFIX_DIR/service-ctl.log, never to a pipe (see
# wine-env.sh).
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
action=${1:?usage: $0 up|down PREFIX_DIR [SERVICE_EXE]}
dir=${2:?usage: $0 up|down PREFIX_DIR [SERVICE_EXE]}
NAME=ZerloHelperService
mkdir -p "$dir"
. "$ROOT/scripts/wine-env.sh" "$dir"
log=$dir/service-ctl.log

case $action in
    up)
        exe=$(cd "$(dirname "${3:?usage: $0 up PREFIX_DIR SERVICE_EXE}")" && pwd)/$(basename "$3")
        win="Z:${exe//\//\\}"
        zerlo_wine_down
        zerlo_wine_up || exit 1
        {
            "$ZERLO_WINE" sc delete "$NAME"
            "$ZERLO_WINE" sc create "$NAME" binPath= "$win" type= own start= demand || exit 1
            "$ZERLO_WINE" sc start "$NAME"
            echo "sc start: exit code $?"
        } </dev/null >>"$log" 2>&1
        ;;
    status)
        probe=${3:?usage: $0 status PREFIX_DIR PROBE_EXE}
        rm -f "$dir/service-status"
        "$ZERLO_WINE" "$probe" status </dev/null >"$dir/service-status" 2>>"$log"
        ;;
    down)
        zerlo_wine_down
        ;;
    *)
        echo "usage: $0 up|down PREFIX_DIR [SERVICE_EXE]" >&2
        exit 2
        ;;
esac
