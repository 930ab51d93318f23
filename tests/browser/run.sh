#!/usr/bin/env bash
# Runs the browser test of the starter project against a built halvix.
# Usage: tests/browser/run.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-build/release}" && pwd)
if [ ! -d "$here/node_modules/playwright-core" ]; then
    (cd "$here" && npm install --no-audit --no-fund --silent)
fi
node "$here/starter.test.mjs" "$build_dir/halvix" "$build_dir/screenshots"
