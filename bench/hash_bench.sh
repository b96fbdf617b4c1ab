#!/usr/bin/env bash
# Hashing throughput of the admission (file_sha256_hex, 4096-byte reads) on a cached file,
# against sha256sum and openssl dgst measured in the same run.
# Usage: bench/hash_bench.sh [size in MiB, default 1024]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-1024}
build="$root/build/native"
cmake --preset native >/dev/null
cmake --build --preset native --target hash_bench >/dev/null
file=$(mktemp /tmp/zerlo-hash-bench.XXXXXX)
trap 'rm -f "$file"' EXIT
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # cached
bytes=$((size_mib * 1024 * 1024))

best_of_three() {  # prints the best wall time in seconds of a command
    local best=
    for _ in 1 2 3; do
        local t0 t1
        t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N)
        best=$(echo "$t0 $t1 ${best:-1e9}" | awk '{d=$2-$1; print (d<$3)?d:$3}')
    done
    echo "$best"
}

sha256sum_s=$(best_of_three sha256sum "$file")
openssl_s=$(best_of_three openssl dgst -sha256 "$file")
read -r _ ours_digest ours_s < <("$build/bench/hash_bench" "$file" 3 | grep '^file_sha256_hex')
read -r _ limit_digest limit_s < <("$build/bench/hash_bench" "$file" 3 | grep '^large_reads')
read -r _ scheduled_digest scheduled_s < <("$build/bench/hash_bench" "$file" 3 | grep '^scheduled')
reference=$(sha256sum "$file" | cut -c1-64)
[ "$ours_digest" = "$reference" ] || { echo "digest mismatch: $ours_digest vs $reference"; exit 1; }
[ "$scheduled_digest" = "$reference" ] || { echo "digest mismatch: $scheduled_digest vs $reference"; exit 1; }

awk -v b="$bytes" -v a="$sha256sum_s" -v o="$openssl_s" -v u="$ours_s" -v l="$limit_s" -v s="$scheduled_s" 'BEGIN {
    mb = b / 1e6
    printf "file: %.0f MB (cached)\n", mb
    printf "%-40s %8.0f MB/s\n", "sha256sum", mb / a
    printf "%-40s %8.0f MB/s\n", "openssl dgst -sha256", mb / o
    printf "%-40s %8.0f MB/s\n", "file_sha256_hex (4096-byte reads)", mb / u
    printf "%-40s %8.0f MB/s\n", "start handler (slices, hash scheduler)", mb / s
    printf "%-40s %8.0f MB/s\n", "same hash in 1 MiB reads (limit)", mb / l
    printf "ratio ours / openssl dgst: %.2f   ours / sha256sum: %.2f   ours / limit: %.2f\n", o / u, a / u, l / u
    printf "ratio start handler / sha256sum: %.2f   start handler / file_sha256_hex: %.2f\n", a / s, u / s
}'
