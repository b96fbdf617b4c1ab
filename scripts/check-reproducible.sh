#!/usr/bin/env bash
# Builds one commit's Windows release files twice, from two fresh clones at different paths, and
# compares the executable and the MSI package byte for byte:
#   scripts/check-reproducible.sh [COMMIT]        (default HEAD; uncommitted changes are not built)
# Each clone gets the windows preset without the tests (targets ZerloHelperService and msi) and
# its own copy of the nghttp2 build of this checkout's .deps (run scripts/setup.sh first), so that
# no path the two builds share can hide in the files. About 7 minutes on
# two cores. Exits 0 when both files are identical, 1 when not, 2 when it cannot build.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
COMMIT=$(git -C "$ROOT" rev-parse --verify "${1:-HEAD}^{commit}") || exit 2
DEPS=$(readlink -f "$ROOT/.deps")
[[ -f $DEPS/mingw/lib/libnghttp2.a ]] || { echo "check-reproducible: no $ROOT/.deps/mingw (run scripts/setup.sh)" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zerlo-reproducible.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# Two paths that differ in length and depth, so that any path left in a file shows.
TREES=("$WORK/a" "$WORK/second/tree-b")

for tree in "${TREES[@]}"; do
    echo "== $COMMIT in $tree"
    mkdir -p "$(dirname "$tree")"
    git clone -q --no-checkout "$ROOT" "$tree" && git -C "$tree" checkout -q "$COMMIT" || exit 2
    mkdir -p "$tree/.deps" && cp -r "$DEPS/mingw" "$tree/.deps/" || exit 2
    started=$SECONDS
    if ! (cd "$tree" && cmake --preset windows -DZERLO_TESTS=OFF >"$WORK/configure.log" 2>&1 &&
        cmake --build --preset windows -j2 --target digests >"$WORK/build.log" 2>&1); then
        echo "check-reproducible: the build in $tree failed:" >&2
        tail -n 30 "$WORK/configure.log" "$WORK/build.log" >&2
        exit 2
    fi
    echo "   built in $((SECONDS - started)) s"
    cat "$tree/build/windows/SHA256SUMS"
done

status=0
for name in ZerloHelperService.exe "ZerloHelperService-$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "${TREES[0]}/build/windows/CMakeCache.txt").msi"; do
    first=${TREES[0]}/build/windows/$name second=${TREES[1]}/build/windows/$name
    if cmp -s "$first" "$second"; then
        echo "same: $name ($(sha256sum <"$first" | cut -c1-64))"
    else
        echo "DIFFERENT: $name, $(cmp -l "$first" "$second" | wc -l) bytes differ"
        status=1
    fi
done
exit $status
