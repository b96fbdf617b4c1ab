#!/usr/bin/env bash
# Builds the libFuzzer target for the start body reader (clang, `fuzz` preset) and runs it for a
# bounded time. Fails on any crash, sanitizer report, leak or timeout.
#   scripts/fuzz.sh [seconds]        default 60
# FUZZ_BUILD_DIR overrides the preset's build directory.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_TO_RUN=${1:-60}
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}

cd "$ROOT"
cmake --preset fuzz -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target fuzz_start_params

# New inputs go to a scratch corpus so the seeds in the repository stay as they are.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ARTIFACTS=$BUILD/fuzz-artifacts
mkdir -p "$ARTIFACTS"

# libFuzzer's progress lines go to a log; a failure prints its end.
LOG=$BUILD/fuzz.log
if ! "$BUILD/tests/fuzz/fuzz_start_params" \
    -max_total_time="$SECONDS_TO_RUN" \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -max_len=16384 \
    -print_final_stats=1 \
    -dict="$ROOT/tests/fuzz/start_params.dict" \
    -artifact_prefix="$ARTIFACTS/" \
    "$WORK" "$ROOT/tests/fuzz/corpus" >"$LOG" 2>&1; then
    tail -n 60 "$LOG"
    echo "fuzz: FAILED (full log: $LOG, inputs: $ARTIFACTS)"
    exit 1
fi
grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$LOG" || true
echo "fuzz: no crash in ${SECONDS_TO_RUN} s"
