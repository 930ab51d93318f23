#!/usr/bin/env bash
# Runs the browser test of the starter project against a built halvix.
# Usage: tests/browser/run.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-build/release}" && pwd)
# Dependencies live in the build folder, out of the source tree, at the
# versions the lock file names.
deps="$build_dir/browser-deps"
if ! cmp -s "$here/package-lock.json" "$deps/package-lock.json"; then
    rm -rf "$deps"
    mkdir -p "$deps"
    cp "$here/package.json" "$here/package-lock.json" "$deps/"
    (cd "$deps" && npm ci --no-audit --no-fund --silent)
fi
node "$here/starter.test.mjs" "$build_dir/halvix" "$build_dir/screenshots" "$deps"
node "$here/livereload.test.mjs" "$build_dir/halvix" "$build_dir/screenshots" "$deps"
