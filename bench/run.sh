#!/usr/bin/env bash
# Runs every benchmark against the build folder given (default build/release).
set -euo pipefail
build_dir=${1:-build/release}
"$build_dir/bench/halvix_bench" --benchmark_counters_tabular=true
echo
echo "Interpreter against python3 (alternating runs, fastest of each):"
"$(dirname "$0")/compare_python.py" "$build_dir/bench/halvix_bench"
