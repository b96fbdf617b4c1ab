#!/usr/bin/env bash
# How long a small `start` (the sample child) and a `stop` take to be answered while crowds of
# connected clients have huge sparse files hashed, next to the same with no crowd, measured in one
# run in a private network namespace (bench/fairness_bench.py).
#
# Environment:
#   BUILD_DIR   build directory with ZerloHelperService and sample_child (default build/native,
#               configured and built with the `native` preset when missing)
#   CROWDS      crowd sizes (default "0 8 64"; 0 is the reference)
#   ROUNDS      starts and stops timed per crowd (default 10)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/native}

if [[ ! -x $BUILD_DIR/ZerloHelperService || ! -x $BUILD_DIR/sample_child ]]; then
    cmake --preset native -S "$ROOT" >/dev/null
    cmake --build "$ROOT/build/native" --target ZerloHelperService sample_child
fi
exec /usr/bin/python3 "$ROOT/bench/fairness_bench.py" "$BUILD_DIR/ZerloHelperService" "$BUILD_DIR/sample_child" \
    "${CROWDS:-0 8 64}" "${ROUNDS:-10}"
