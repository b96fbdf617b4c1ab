#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, `fuzz` preset) and runs each for a bounded time: the start
# body reader, the HTTP/1 protocol of a connection and the HTTP/2 one. Fails on any crash,
# sanitizer report, leak or timeout.
#   scripts/fuzz.sh [seconds]        the whole run's budget, shared among the targets; default 150
# FUZZ_BUILD_DIR overrides the preset's build directory.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SECONDS_TO_RUN=${1:-150}
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}

# target, dictionary, seed corpus, largest input
TARGETS=(
    "fuzz_start_params start_params.dict corpus 16384"
    "fuzz_http1 http1.dict corpus_http1 65536"
    "fuzz_http2 http2.dict corpus_http2 65536"
)
PER_TARGET=$(( SECONDS_TO_RUN / ${#TARGETS[@]} ))
(( PER_TARGET >= 5 )) || PER_TARGET=5

cd "$ROOT"
cmake --preset fuzz -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target fuzz_start_params fuzz_http1 fuzz_http2

ARTIFACTS=$BUILD/fuzz-artifacts
mkdir -p "$ARTIFACTS"
failed=0
for entry in "${TARGETS[@]}"; do
    read -r target dict corpus max_len <<<"$entry"
    # New inputs go to a scratch corpus so the seeds in the repository stay as they are.
    work=$(mktemp -d)
    # libFuzzer's progress lines go to a log; a failure prints its end.
    log=$BUILD/$target.log
    if "$BUILD/tests/fuzz/$target" \
        -max_total_time="$PER_TARGET" \
        -timeout=10 \
        -rss_limit_mb=2048 \
        -max_len="$max_len" \
        -print_final_stats=1 \
        -dict="$ROOT/tests/fuzz/$dict" \
        -artifact_prefix="$ARTIFACTS/$target-" \
        "$work" "$ROOT/tests/fuzz/$corpus" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
        rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
        echo "fuzz: $target: no crash in ${PER_TARGET} s, $runs runs, $rate runs/s, peak rss ${rss} MB"
    else
        tail -n 60 "$log"
        echo "fuzz: $target FAILED (full log: $log, inputs: $ARTIFACTS)"
        failed=1
    fi
    rm -rf "$work"
done
exit "$failed"
