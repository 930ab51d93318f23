#!/usr/bin/env bash
# Runs every fuzz target of a HALVIX_FUZZ build, one after another:
#
#   fuzz/run.sh <build dir> [seconds per target]          keeps the inputs that
#       add coverage in fuzz/corpus/<target>/ (make fuzz)
#   fuzz/run.sh --smoke <build dir> [seconds per target]  leaves fuzz/corpus as
#       it is (make test)
#
# A crash, leak, timeout or memory blow-up ends that target's run: its input
# is left in <build dir>/findings/, and the script exits 1 once every target
# has run. Prints each target's executions and executions per second.
set -euo pipefail

smoke=0
if [[ "${1:-}" == "--smoke" ]]; then
    smoke=1
    shift
fi
build=$(cd "${1:?usage: fuzz/run.sh [--smoke] <build dir> [seconds]}" && pwd)
seconds=${2:-600}
here=$(cd "$(dirname "$0")" && pwd)
findings="$build/findings"
mkdir -p "$findings"

stat() { awk -v key="stat::$1:" '$1 == key { print $2 }' "$2"; }

status=0
for corpus in "$here"/corpus/*/; do
    name=$(basename "$corpus")
    fuzzer="$build/fuzz/${name}_fuzzer"
    work="$build/corpus/$name"
    log="$findings/$name.log"
    rm -rf "$work"
    mkdir -p "$work"
    # New inputs go to the first folder, a scratch one; the tree's corpus is
    # only read while fuzzing.
    if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$findings/$name-" \
        "$work" "$corpus" >"$log" 2>&1; then
        echo "$name: FAILED (input and report in $findings)"
        grep -E "ERROR|SUMMARY|Test unit written" "$log" | head -5
        status=1
        continue
    fi
    echo "$name: $(stat number_of_executed_units "$log") runs," \
        "$(stat average_exec_per_sec "$log")/s"
    if [[ $smoke -eq 0 ]]; then
        # Only the inputs that add coverage join the tree's corpus.
        "$fuzzer" -merge=1 "$corpus" "$work" >>"$log" 2>&1
    fi
done
exit $status
