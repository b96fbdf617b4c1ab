#!/usr/bin/env bash
# Lines per second moved from a child's standard error into LogRing (native build).
# Usage: bench/capture_bench.sh [lines] [line length]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake --preset native >/dev/null
cmake --build --preset native --target capture_bench >/dev/null
for run in 1 2 3; do "$root/build/native/bench/capture_bench" "${1:-2000000}" "${2:-60}"; done
