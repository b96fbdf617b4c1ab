#!/usr/bin/env bash
# GET /ping throughput and latency of the native service next to nginx (HTTP/1.1, 2 workers,
# `return 200` with a 64-byte body) and nghttpd (HTTP/2, a 64-byte file), all on loopback in one
# run: wrk with 32 connections and with 1 connection, h2load with 32 connections x 10 streams.
# Prints requests/s, p99 latency, the ratio ours/reference, and the idle RSS of the service.
#
# Environment:
#   BUILD_DIR   build directory with ZerloHelperService (default build/native, configured and
#               built with the `native` preset when missing)
#   DURATION    seconds per wrk/h2load run (default 8)
#   ROUNDS      interleaved rounds per row (default 3)
#   ZERLO_BENCH_SHARED_NETWORK=1  run in the machine's network namespace instead of a private one
#               (the service then needs 127.0.0.1:47890 free)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/native}
DURATION=${DURATION:-8}
ROUNDS=${ROUNDS:-3}
SERVICE=$BUILD_DIR/ZerloHelperService
OURS=47890
NGINX_PORT=47891
NGHTTPD_PORT=47892

if [[ ${ZERLO_BENCH_INNER:-} != 1 ]]; then
    if [[ ! -x $SERVICE ]]; then
        cmake --preset native -S "$ROOT" >/dev/null
        cmake --build "$ROOT/build/native" --target ZerloHelperService
    fi
    for tool in wrk h2load nginx nghttpd; do
        command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
    done
    # A private network namespace keeps the benchmark off the machine's port 47890.
    if [[ ${ZERLO_BENCH_SHARED_NETWORK:-} != 1 ]] && unshare -rn true 2>/dev/null; then
        exec unshare -rn env ZERLO_BENCH_INNER=1 BUILD_DIR="$BUILD_DIR" DURATION="$DURATION" ROUNDS="$ROUNDS" \
            bash -c 'ip link set lo up && exec bash "$0"' "${BASH_SOURCE[0]}"
    fi
fi

WORK=$(mktemp -d /tmp/zerlo-bench.XXXXXX)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    [[ -f $WORK/nginx.pid ]] && kill "$(cat "$WORK/nginx.pid" 2>/dev/null)" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

wait_port() {
    for _ in $(seq 1 200); do
        (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    exit 1
}

# --- the servers ---------------------------------------------------------------------------------
"$SERVICE" 2>"$WORK/service.err" &
SERVICE_PID=$!
PIDS+=("$SERVICE_PID")
wait_port $OURS
BODY=$(curl -s http://127.0.0.1:$OURS/ping)
[[ ${#BODY} -eq 64 ]] || { echo "unexpected /ping body: $BODY" >&2; exit 1; }
sleep 0.5
IDLE_RSS_KB=$(awk '/^VmRSS:/ {print $2}' "/proc/$SERVICE_PID/status")

mkdir -p "$WORK/nginx/logs" "$WORK/docroot"
printf '%s' "$BODY" >"$WORK/docroot/ping"
cat >"$WORK/nginx.conf" <<EOF
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/nginx/error.log;
$( [[ $(id -u) -eq 0 ]] && echo "user root root;" )
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location /ping {
            default_type "text/plain; charset=utf-8";
            return 200 "$BODY";
        }
    }
}
EOF
nginx -p "$WORK/nginx" -c "$WORK/nginx.conf" -g 'daemon off;' 2>"$WORK/nginx.err" &
PIDS+=($!)
nghttpd --no-tls -d "$WORK/docroot" $NGHTTPD_PORT 2>"$WORK/nghttpd.err" >/dev/null &
PIDS+=($!)
wait_port $NGINX_PORT
wait_port $NGHTTPD_PORT

# --- the measurements ----------------------------------------------------------------------------
# wrk: "Requests/sec:" and the 99% latency line, as "<req/s> <p99>".
run_wrk() {
    local port=$1 threads=$2 connections=$3 out
    out=$(wrk -t"$threads" -c"$connections" -d"${DURATION}s" --latency "http://127.0.0.1:$port/ping")
    echo "$out" >>"$WORK/wrk.log"
    awk '/Requests\/sec:/ {rps=$2} /^ *99%/ {p99=$2} END {printf "%.0f %s\n", rps, p99}' <<<"$out"
}

# h2load: the summary's req/s and p99 from the per-request log (microseconds, third column).
run_h2load() {
    local port=$1 log=$WORK/h2load-$1.log out
    out=$(h2load -c32 -m10 -t2 -D "$DURATION" --warm-up-time=1 --log-file="$log" "http://127.0.0.1:$port/ping")
    echo "$out" >>"$WORK/h2load.log"
    local rps p99
    rps=$(awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($(i) ~ /req\/s/) {v=$(i-1)}; print v}' <<<"$out" | tr -d ',')
    p99=$(awk '{print $3}' "$log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.2fms", a[i]/1000}')
    printf '%.0f %s\n' "$rps" "$p99"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

# The median round of "<req/s> <p99>" lines, by req/s.
median_round() { sort -n | awk '{a[NR]=$0} END {print a[int((NR + 1) / 2)]}'; }

# ROUNDS rounds, each ours then the reference: a busy moment of a shared machine moves one round,
# not the figure. The row shows each side's median round and the median of the rounds' ratios.
row() {  # label command-for-ours command-for-the-reference
    local label=$1 ours ref ours_rounds="" ref_rounds="" ratios="" ours_rps ours_p99 ref_rps ref_p99
    for _ in $(seq 1 "$ROUNDS"); do
        ours=$($2)
        ref=$($3)
        ours_rounds+="$ours"$'\n'
        ref_rounds+="$ref"$'\n'
        ratios+="$(ratio "${ours%% *}" "${ref%% *}")"$'\n'
    done
    read -r ours_rps ours_p99 <<<"$(printf '%s' "$ours_rounds" | median_round)"
    read -r ref_rps ref_p99 <<<"$(printf '%s' "$ref_rounds" | median_round)"
    printf '%-34s %10s %9s | %10s %9s | %6s  (rounds: %s)\n' "$label" "$ours_rps" "$ours_p99" "$ref_rps" "$ref_p99" \
        "$(printf '%s' "$ratios" | median_round)" "$(printf '%s' "$ratios" | tr '\n' ' ' | sed 's/ $//')"
}

echo "GET /ping, ${DURATION}s per run, $ROUNDS interleaved rounds, $(nproc) logical processors"
printf '%-34s %10s %9s | %10s %9s | %6s\n' "" "ours req/s" "p99" "ref req/s" "p99" "ratio"
row "HTTP/1.1 wrk -c32 -t2 vs nginx" "run_wrk $OURS 2 32" "run_wrk $NGINX_PORT 2 32"
row "HTTP/1.1 wrk -c1 -t1 vs nginx" "run_wrk $OURS 1 1" "run_wrk $NGINX_PORT 1 1"
row "HTTP/2 h2load -c32 -m10 vs nghttpd" "run_h2load $OURS" "run_h2load $NGHTTPD_PORT"
echo "idle RSS of ZerloHelperService after start-up: ${IDLE_RSS_KB} KiB ($(ratio "$IDLE_RSS_KB" 1024) MiB)"
echo "RSS after the runs: $(awk '/^VmRSS:/ {print $2}' "/proc/$SERVICE_PID/status") KiB"
