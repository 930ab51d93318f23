#!/usr/bin/env bash
# Requests per second under ab (one request per connection) at concurrency
# 16 and 64, next to a minimal Node.js http server doing the same work:
# a fixed 20-byte page from the bare HTTP server, then the route
# "/hello/:name" of a one-route project through the web application.
# Usage: bench/http_bench.sh [build dir] [requests per run]
set -euo pipefail
build_dir=${1:-build/release}
requests=${2:-20000}
workers=$(nproc)
here=$(dirname "$0")

if ! command -v ab >/dev/null && command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
    apt-get install -y -qq apache2-utils >/dev/null 2>&1 || true
fi
command -v ab >/dev/null || { echo "http bench skipped: ab (apache2-utils) is not installed"; exit 0; }
have_node=0
command -v node >/dev/null && have_node=1

project=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$project"
}
trap cleanup EXIT
mkdir -p "$project/app" "$project/views"
echo 'route "/hello/:name" { return "<h1>Hello " + params.name + "</h1>" }' >"$project/app/main.hvx"

wait_for_port() {
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# rate <url> <concurrency>: requests/s; a run with failed or non-2xx
# requests stops the script with status 1 (an error path can look fast).
rate() {
    local report
    report=$(ab -q -n "$requests" -c "$2" "$1" 2>/dev/null)
    if grep -q '^Non-2xx responses' <<<"$report" || ! grep -q '^Failed requests: *0$' <<<"$report"; then
        echo "ab on $1 reported failures:" >&2
        echo "$report" >&2
        exit 1
    fi
    awk '/Requests per second/ {print $4}' <<<"$report"
}

# compare <label> <path> <halvix port> <node port>
compare() {
    printf '\n%s\n%-12s %14s %14s %7s\n' "$1" concurrency "halvix req/s" "node req/s" ratio
    for concurrency in 16 64; do
        rate "http://127.0.0.1:$3$2" "$concurrency" >/dev/null  # warm-up
        ours=$(rate "http://127.0.0.1:$3$2" "$concurrency")
        theirs="(no node)"
        ratio="-"
        if [ "$have_node" = 1 ]; then
            rate "http://127.0.0.1:$4$2" "$concurrency" >/dev/null
            theirs=$(rate "http://127.0.0.1:$4$2" "$concurrency")
            ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')
        fi
        printf '%-12s %14s %14s %7s\n' "$concurrency" "$ours" "$theirs" "$ratio"
    done
}

# A queue long enough that concurrency 64 measures throughput, not 503s.
"$build_dir/bench/halvix_http_bench_server" 18480 "$workers" 256 &
pids+=($!)
"$build_dir/bench/halvix_http_bench_server" 18482 "$workers" 256 0 "$project" >/dev/null &
pids+=($!)
wait_for_port 18480
wait_for_port 18482
if [ "$have_node" = 1 ]; then
    node "$here/node_server.js" 18481 fixed &
    pids+=($!)
    node "$here/node_server.js" 18483 hello &
    pids+=($!)
    wait_for_port 18481
    wait_for_port 18483
fi

compare "Fixed 20-byte page (HttpServer alone)" / 18480 18481
compare "Route /hello/:name (web application, one route)" /hello/ann 18482 18483
