#!/usr/bin/env bash
# Requests per second of the HTTP server answering a fixed 20-byte page,
# driven by ab (one request per connection) at concurrency 16 and 64, next
# to a minimal Node.js http server answering the same bytes.
# Usage: bench/http_bench.sh [build dir] [requests per run]
set -euo pipefail
build_dir=${1:-build/release}
requests=${2:-20000}
workers=$(nproc)
halvix_port=18480
node_port=18481

if ! command -v ab >/dev/null; then
    if command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
        apt-get install -y -qq apache2-utils >/dev/null 2>&1 || true
    fi
fi
command -v ab >/dev/null || { echo "http bench skipped: ab (apache2-utils) is not installed"; exit 0; }

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# A queue long enough that concurrency 64 measures throughput, not 503s.
"$build_dir/bench/halvix_http_bench_server" "$halvix_port" "$workers" 256 &
pids+=($!)
have_node=0
if command -v node >/dev/null; then
    node "$(dirname "$0")/node_server.js" "$node_port" &
    pids+=($!)
    have_node=1
fi

wait_for_port() {
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    return 1
}
wait_for_port "$halvix_port"
[ "$have_node" = 1 ] && wait_for_port "$node_port"

rate() {  # rate <port> <concurrency>
    ab -q -n "$requests" -c "$2" "http://127.0.0.1:$1/" 2>/dev/null |
        awk '/Requests per second/ {print $4} /Non-2xx/ {print "non2xx", $3 > "/dev/stderr"}'
}

printf '%-12s %14s %14s %7s\n' concurrency "halvix req/s" "node req/s" ratio
for concurrency in 16 64; do
    rate "$halvix_port" "$concurrency" >/dev/null  # warm-up
    ours=$(rate "$halvix_port" "$concurrency")
    if [ "$have_node" = 1 ]; then
        rate "$node_port" "$concurrency" >/dev/null
        theirs=$(rate "$node_port" "$concurrency")
        ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')
    else
        theirs="(no node)"
        ratio="-"
    fi
    printf '%-12s %14s %14s %7s\n' "$concurrency" "$ours" "$theirs" "$ratio"
done
