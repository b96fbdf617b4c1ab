#!/usr/bin/env bash
# What the Linux host's sealed copy adds to a start (native build), with references measured in
# the same run: the admission of a file (hash alone, as without the copy, against hash + sealed
# copy + second hash) for the sample child and a larger cached file, and one start of the sample
# child (vfork + execveat of the descriptor against posix_spawn of /proc/self/fd/N).
# Usage: bench/sealed_copy_bench.sh [size of the larger file in MiB, default 256]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-256}
build="$root/build/native"
cmake --preset native >/dev/null
cmake --build --preset native --target sealed_copy_bench sample_child >/dev/null
file=$(mktemp /tmp/zerlo-copy-bench.XXXXXX)
trap 'rm -f "$file"' EXIT
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # cached

first=1
for target in "$build/sample_child" "$file"; do
    out=$("$build/bench/sealed_copy_bench" "$target" "$build/sample_child" 5)
    echo "$out" | awk -v bytes="$(stat -c %s "$target")" -v starts="$first" '
        { v[$1] = $2 }
        END {
            printf "file: %.2f MB\n", bytes / 1e6
            printf "  %-44s %10.3f ms\n", "hash alone (reference)", v["hash_only"] * 1e3
            printf "  %-44s %10.3f ms   ratio %.2f\n", "hash + sealed copy + hash of the copy", v["hash_copy_rehash"] * 1e3, v["hash_copy_rehash"] / v["hash_only"]
            if (v["admission"] != "ok") print "  ADMISSION FAILED"
            last_spawn = v["posix_spawn_path"]; last_exec = v["vfork_execveat"]
        }
        END {
            if (!starts) exit
            printf "starts of the sample child (start, exit, wait)\n"
            printf "  %-44s %10.3f ms\n", "posix_spawn of the path (reference)", last_spawn * 1e3
            printf "  %-44s %10.3f ms   ratio %.2f\n", "vfork + execveat of the descriptor", last_exec * 1e3, last_exec / last_spawn
        }'
    first=0
done
