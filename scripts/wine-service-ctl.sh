#!/usr/bin/env bash
# Registers and starts, or stops, ZerloHelperService in a Wine prefix of its own, for scripts that
# drive the Windows service from inside a private network namespace (the robustness attacks):
#   scripts/wine-service-ctl.sh up   PREFIX_DIR SERVICE_EXE   # prefix PREFIX_DIR/wineprefix
#   scripts/wine-service-ctl.sh down PREFIX_DIR
# `up` first ends any wineserver the prefix has (it may live in another network namespace, and
# under Wine the server makes the sockets), starts a new one here, then registers and starts the
# service. `down` ends every Wine process of the prefix. Wine's output goes to
# PREFIX_DIR/service-ctl.log, never to a pipe (see wine-env.sh).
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
            "$ZERLO_WINE" sc create "$NAME" binPath= "$win" type= own start= demand &&
                "$ZERLO_WINE" sc start "$NAME"
        } </dev/null >>"$log" 2>&1
        ;;
    down)
        zerlo_wine_down
        ;;
    *)
        echo "usage: $0 up|down PREFIX_DIR [SERVICE_EXE]" >&2
        exit 2
        ;;
esac
