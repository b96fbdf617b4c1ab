#!/usr/bin/env bash
# Builds and runs every test: the setup, the native build with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings as errors), the Windows build with its tests under Wine,
# then the optional steps that exist (a short fuzzing run, the Windows service end-to-end run).
# Exits non-zero when anything fails; the last lines summarise.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${ZERLO_TEST_JOBS:-2}
FUZZ_SECONDS=${ZERLO_FUZZ_SECONDS:-150}
LOGS=$ROOT/build/test-logs
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

started=$SECONDS
results=()
failed_steps=()
tests_passed=0
tests_failed=0

banner() { printf '\n==== %s\n' "$*"; }

# step NAME COMMAND...: runs one step, remembers its outcome.
step() {
    local name=$1 began=$SECONDS
    shift
    banner "$name: $*"
    if "$@"; then
        results+=("$name ok ($((SECONDS - began)) s)")
        return 0
    fi
    results+=("$name FAILED ($((SECONDS - began)) s)")
    failed_steps+=("$name")
    return 1
}

# ctest_step PRESET: runs a test preset and adds its counts to the totals. The output goes to
# the terminal as it comes (never through a pipe, see scripts/wine-env.sh) and to a log file.
ctest_step() {
    local preset=$1 log=$LOGS/ctest-$1.log began=$SECONDS status
    banner "ctest $preset"
    rm -f "$log"
    ctest --preset "$preset" -j "$JOBS" --no-tests=error --output-log "$log"
    status=$?
    local line passed=0 failed=0
    line=$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log" 2>/dev/null | tail -n 1)
    if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=${BASH_REMATCH[1]}
        passed=$((BASH_REMATCH[2] - failed))
    fi
    tests_passed=$((tests_passed + passed))
    tests_failed=$((tests_failed + failed))
    if ((status == 0)); then
        results+=("ctest $preset ok: $passed passed ($((SECONDS - began)) s)")
    else
        results+=("ctest $preset FAILED: $passed passed, $failed failed ($((SECONDS - began)) s)")
        failed_steps+=("ctest $preset")
    fi
}

# build_and_test PRESET: configure, build, test; a failed step skips the rest of this preset.
build_and_test() {
    local preset=$1
    step "configure $preset" cmake --preset "$preset" &&
        step "build $preset" cmake --build --preset "$preset" &&
        ctest_step "$preset"
}

stop_wine() {
    [[ -x scripts/wine-stop && -d build/windows ]] && scripts/wine-stop build/windows || true
}
trap stop_wine EXIT

if ! step setup scripts/setup.sh; then
    echo "test.sh: setup failed; nothing else can run" >&2
    exit 1
fi
mkdir -p "$LOGS"

build_and_test native-sanitize
build_and_test windows

if [[ -x scripts/fuzz.sh ]]; then
    step "fuzz (${FUZZ_SECONDS} s)" scripts/fuzz.sh "$FUZZ_SECONDS"
else
    results+=("fuzz skipped: no scripts/fuzz.sh")
fi
if [[ -x scripts/wine-service-e2e.sh ]]; then
    step "windows service end to end" scripts/wine-service-e2e.sh
else
    results+=("windows service end to end skipped: no scripts/wine-service-e2e.sh")
fi
stop_wine

banner "summary ($((SECONDS - started)) s)"
for result in "${results[@]}"; do
    echo "  $result"
done
# Failed steps that are not test runs count as one failure each.
other_failures=0
for name in "${failed_steps[@]}"; do
    [[ $name == ctest* ]] || other_failures=$((other_failures + 1))
done
if ((${#failed_steps[@]})); then
    echo "test.sh: FAILED: ${failed_steps[*]}"
else
    echo "test.sh: all passed"
fi
echo "total: $tests_passed passed, $((tests_failed + other_failures)) failed"
((${#failed_steps[@]} == 0))
