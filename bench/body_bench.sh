#!/usr/bin/env bash
# Start bodies (bench/body_bench.py): a 1 KB and a 1 MB start body's time from first byte to reply,
# and the cost of closing CLIENTS connections that each hold most of a 1 MB body, in one run in a
# private network namespace.
#
# Environment:
#   BUILD_DIR   build directory with ZerloHelperService (default build/native, configured and
#               built with the `native` preset when missing)
#   ROUNDS      requests timed per body size (default 50)
#   CLIENTS     connections holding bodies (default 1000)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/native}

if [[ ! -x $BUILD_DIR/ZerloHelperService ]]; then
    cmake --preset native -S "$ROOT" >/dev/null
    cmake --build "$ROOT/build/native" --target ZerloHelperService
fi
cd "$ROOT/tests/robustness"
exec /usr/bin/python3 "$ROOT/bench/body_bench.py" "$BUILD_DIR/ZerloHelperService" "${ROUNDS:-50}" "${CLIENTS:-1000}"
