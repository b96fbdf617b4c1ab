#!/usr/bin/env bash
# Formats the C++ sources with the root .clang-format. With --check, changes nothing and exits 1
# when a file is not formatted (naming it), 77 when clang-format is missing.
# The generated table (scripts/gen_unicode_tables.py writes it) is left as its generator made it.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
if ! command -v "$CLANG_FORMAT" >/dev/null; then
    echo "clang-format not found (scripts/setup.sh installs it)"
    exit 77
fi
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' |
    grep -v '^src/service/hub/admission/unprintable_ranges\.cpp$')
if [[ ${1:-} == --check ]]; then
    # One line per place that differs, "file:line:col: error: code should be clang-formatted".
    if ! report=$("$CLANG_FORMAT" --style=file --dry-run --Werror "${files[@]}" 2>&1); then
        grep -F 'error:' <<<"$report"
        exit 1
    fi
    exit 0
fi
"$CLANG_FORMAT" --style=file -i "${files[@]}"
