#!/usr/bin/env bash
# Checks the .hvx grammar against the annotated samples in this folder.
# Usage: editors/vscode/tests/run.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:-build/release}" && pwd)
# The test runner lives in the build folder, at the versions the lock file names.
deps="$build_dir/grammar-deps"
if ! cmp -s "$here/package-lock.json" "$deps/package-lock.json"; then
    rm -rf "$deps"
    mkdir -p "$deps"
    cp "$here/package.json" "$here/package-lock.json" "$deps/"
    (cd "$deps" && npm ci --no-audit --no-fund --silent)
fi
cd "$here/.."
"$deps/node_modules/.bin/vscode-tmgrammar-test" --config package.json 'tests/*.test.hvx'
