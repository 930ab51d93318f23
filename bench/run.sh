#!/usr/bin/env bash
# Runs every benchmark against the build folder given (default build/release).
set -euo pipefail
build_dir=${1:-build/release}
"$build_dir/bench/halvix_bench" --benchmark_counters_tabular=true
echo
# The page render is compared with Jinja2; fetch it when it is missing and
# this machine can install Debian packages.
if ! python3 -c "import jinja2" 2>/dev/null && command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
    apt-get install -y -qq python3-jinja2 >/dev/null 2>&1 || true
fi
echo "The interpreter next to python3, Lua 5.4, PHP and Node (one core, medians of alternating rounds):"
"$(dirname "$0")/compare_languages.py" "$build_dir/bench/halvix_bench"
echo
echo "Against python3 (alternating runs, fastest of each):"
"$(dirname "$0")/compare_python.py" "$build_dir/bench/halvix_bench"
echo
echo "HTTP server against Node.js (ab, one request per connection):"
"$(dirname "$0")/http_bench.sh" "$build_dir"
echo
echo "Command-line servers (start, reload, serve) against Node.js and Express:"
# Express lives in the build folder, out of the source tree.
node_deps="$build_dir/bench-node-deps"
if command -v npm >/dev/null && [ ! -d "$node_deps/node_modules/express" ]; then
    mkdir -p "$node_deps"
    cp "$(dirname "$0")/node/package.json" "$node_deps/"
    (cd "$node_deps" && npm install --no-audit --no-fund --silent >/dev/null 2>&1) || true
fi
"$(dirname "$0")/servers_bench.py" "$build_dir/halvix" 10000 "$node_deps"
echo
echo "halvix serve under real traffic, next to nginx, php -S and Node.js:"
"$(dirname "$0")/traffic_bench.py" "$build_dir/halvix" 20000 3
echo
echo "Keep-alive throughput next to nginx, both pinned to the same cores:"
"$(dirname "$0")/keepalive_bench.py" "$build_dir/halvix" 10 3
echo
echo "A hash flood over HTTP: keys that collide under std::hash against random ones:"
"$(dirname "$0")/hash_flood_http.py" "$build_dir"
echo
echo "Large request bodies: peak memory against the bytes sent:"
"$(dirname "$0")/body_memory_bench.py" "$build_dir/halvix"
echo
echo "Static files next to nginx, and a 304 next to the hello route:"
"$(dirname "$0")/static_bench.py" "$build_dir/halvix" 2000 3
echo
echo "Several instances behind nginx, Redis sessions and PostgreSQL (servers started here):"
"$(dirname "$0")/cluster_bench.py" "$build_dir/halvix" 5 3
echo
echo "The deploy page's rolling restart and reload under posting clients:"
"$(dirname "$0")/rolling_restart_bench.py" "$build_dir/halvix"
echo
echo "halvix test: a file of 100 tests:"
"$(dirname "$0")/test_runner_bench.py" "$build_dir/halvix"
echo
echo "halvix serve's resident memory for the starter, after 3,000 requests:"
"$(dirname "$0")/serve_memory_bench.py" "$build_dir/halvix"
