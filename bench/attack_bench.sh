#!/usr/bin/env bash
# Ping latency (median, p99) of the native service during each robustness attack next to the
# same without attack, measured in one run in a private network namespace (bench/attack_bench.py).
#
# Environment:
#   BUILD_DIR   build directory with ZerloHelperService and sample_child (default build/native,
#               configured and built with the `native` preset when missing)
#   DURATION    seconds per measurement (default 8)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/native}
DURATION=${DURATION:-8}

if [[ ! -x $BUILD_DIR/ZerloHelperService || ! -x $BUILD_DIR/sample_child ]]; then
    cmake --preset native -S "$ROOT" >/dev/null
    cmake --build "$ROOT/build/native" --target ZerloHelperService sample_child
fi
exec /usr/bin/python3 "$ROOT/bench/attack_bench.py" "$BUILD_DIR/ZerloHelperService" "$BUILD_DIR/sample_child" \
    "$BUILD_DIR/generated/allowed_digest.h" "$DURATION"
