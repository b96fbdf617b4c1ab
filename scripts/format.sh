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
    unformatted=0
    for f in "${files[@]}"; do
        if ! "$CLANG_FORMAT" --style=file "$f" | cmp -s - "$f"; then
            echo "not formatted: $f"
            unformatted=1
        fi
    done
    exit $unformatted
fi
"$CLANG_FORMAT" --style=file -i "${files[@]}"
