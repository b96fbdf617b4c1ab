#!/usr/bin/env bash
# A row per robustness attack: ping latency (median, p99, max) during the attack next to the same
# service at rest measured just before it in the same run, and resident memory at rest, at its
# peak and after the attack (bench/attack_bench.py). Each attack runs in a private network
# namespace against a service started for it.
#   bench/attack_bench.sh [ATTACK...]        e.g. bench/attack_bench.sh idle_crowd unread_logs
#
# Environment:
#   BUILD_DIR   build directory with ZerloHelperService and sample_child (default build/native,
#               configured and built with the `native` preset when missing); a Windows build
#               directory (build/windows) runs the attacks against the service under Wine
#   ZERLO_ROBUSTNESS_SCALE   crowd sizes (default 1 natively, 0.25 under Wine)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/native}
# The attacks run from their own folder: a relative build directory would not be found there.
[[ $BUILD_DIR == /* ]] || BUILD_DIR=$PWD/$BUILD_DIR

if [[ -x $BUILD_DIR/ZerloHelperService.exe || -f $BUILD_DIR/ZerloHelperService.exe ]]; then
    export ZERLO_ROBUSTNESS_SCALE=${ZERLO_ROBUSTNESS_SCALE:-0.25}
    service=$BUILD_DIR/ZerloHelperService.exe child=$BUILD_DIR/sample_child.exe
else
    if [[ ! -x $BUILD_DIR/ZerloHelperService || ! -x $BUILD_DIR/sample_child ]]; then
        cmake --preset native -S "$ROOT" >/dev/null
        cmake --build "$ROOT/build/native" --target ZerloHelperService sample_child
    fi
    service=$BUILD_DIR/ZerloHelperService child=$BUILD_DIR/sample_child
fi
exec /usr/bin/python3 "$ROOT/bench/attack_bench.py" "$service" "$child" "$BUILD_DIR/generated/allowed_digest.h" "$@"
