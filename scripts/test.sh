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
tests_skipped=0
skipped_tests=()

banner() { printf '\n==== %s\n' "$*"; }

# step NAME COMMAND...: runs one step, remembers its outcome. Exit code 77 is a skip: the steps
# that may skip (the Windows service end to end) say why as they end.
step() {
    local name=$1 began=$SECONDS status
    shift
    banner "$name: $*"
    "$@"
    status=$?
    if ((status == 0)); then
        results+=("$name ok ($((SECONDS - began)) s)")
        return 0
    fi
    if ((status == 77)); then
        results+=("$name skipped ($((SECONDS - began)) s)")
        skipped_tests+=("$name: port 47890 taken and no network namespace of its own (see its output)")
        tests_skipped=$((tests_skipped + 1))
        return 0
    fi
    results+=("$name FAILED ($((SECONDS - began)) s)")
    failed_steps+=("$name")
    return 1
}

# ctest_step PRESET: runs a test preset and adds its counts to the totals. The output goes to
# the terminal as it comes (never through a pipe, see scripts/wine-env.sh) and to a log file.
# Skipped tests (GTEST_SKIP, for example without the conformance suite) count as neither passed
# nor failed; the summary names them with their reasons.
ctest_step() {
    local preset=$1 log=$LOGS/ctest-$1.log junit=$LOGS/ctest-$1.xml began=$SECONDS status
    banner "ctest $preset"
    rm -f "$log" "$junit"
    ctest --preset "$preset" -j "$JOBS" --no-tests=error --output-log "$log" --output-junit "$junit"
    status=$?
    local line passed=0 failed=0 skipped=0
    line=$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log" 2>/dev/null | tail -n 1)
    skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .+ \(Skipped\)$' "$log" 2>/dev/null)
    skipped=${skipped:-0}
    if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=${BASH_REMATCH[1]}
        passed=$((BASH_REMATCH[2] - failed - skipped))
    fi
    tests_passed=$((tests_passed + passed))
    tests_failed=$((tests_failed + failed))
    tests_skipped=$((tests_skipped + skipped))
    if ((skipped)) && [[ -f $junit ]]; then
        # "name: reason": the line after GoogleTest's "file:line: Skipped", else the test's last
        # line of output (a script that exits with its skip code says why last).
        mapfile -t -O "${#skipped_tests[@]}" skipped_tests < <(/usr/bin/python3 - "$junit" "$preset" <<'PY'
import sys, xml.etree.ElementTree as ET
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.find("skipped") is None:
        continue
    out = (case.findtext("system-out") or "").splitlines()
    reason = next((out[i + 1] for i, text in enumerate(out[:-1]) if text.endswith(": Skipped")), "")
    reason = reason or next((text for text in reversed(out) if text.strip()), "")
    print(f"{sys.argv[2]}: {case.get('name')}: {reason or 'skipped'}")
PY
        )
    fi
    local counts="$passed passed"
    ((skipped)) && counts+=", $skipped skipped"
    if ((status == 0)); then
        results+=("ctest $preset ok: $counts ($((SECONDS - began)) s)")
    else
        results+=("ctest $preset FAILED: $counts, $failed failed ($((SECONDS - began)) s)")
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
    # The installer test's own prefix, should that test have been cut short.
    [[ -x scripts/wine-stop && -d build/windows/msi-e2e ]] && scripts/wine-stop build/windows/msi-e2e || true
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
if ((tests_skipped)); then
    echo "skipped: $tests_skipped"
    printf '  %s\n' "${skipped_tests[@]}"
fi
echo "total: $tests_passed passed, $((tests_failed + other_failures)) failed"
((${#failed_steps[@]} == 0))
