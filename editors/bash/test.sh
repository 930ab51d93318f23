#!/usr/bin/env bash
# Checks what the completion script offers for a table of command lines.
# Usage: editors/bash/test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null
source "$here/halvix"

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
mkdir -p "$folder/app" "$folder/views" "$folder/packages"
touch "$folder/seed.hvx" "$folder/notes.txt"
cd "$folder" || exit 1

failures=0
# expect "<command line, cursor at its end>" "<completions, sorted, space separated>"
expect() {
    local line=$1 wanted=$2
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _halvix
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    if [[ $got != "$wanted" ]]; then
        echo "FAIL: '$line' offered '$got', expected '$wanted'"
        failures=$((failures + 1))
    fi
}

expect "halvix " "--version build console create doctor help info install make:migration migrate routes run serve start test"
expect "halvix c" "console create"
expect "halvix console " ""
expect "halvix r" "routes run"
expect "halvix ru" "run"
expect "halvix run " "app packages seed.hvx views"
expect "halvix run s" "seed.hvx"
expect "halvix run seed.hvx n" "notes.txt"
expect "halvix routes --" "--app --public --views"
expect "halvix s" "serve start"
expect "halvix ma" "make:migration"
expect "halvix start --" "--app --debug-ast --debug-bytecode --help --host --port --public --views"
expect "halvix start --debug-" "--debug-ast --debug-bytecode"
expect "halvix serve --p" "--port"
expect "halvix build --output " "app packages views"
expect "halvix start --views v" "views"
expect "halvix start --port " ""
expect "halvix info --g" "--global"
expect "halvix install pack" "packages"
expect "halvix install auth --" "--global"
expect "halvix migrate " "--status"
expect "halvix migrate --s" "--status"
expect "halvix migrate --status " ""
expect "halvix t" "test"
expect "halvix test --" "--filter --help"
expect "halvix test --filter " ""
expect "halvix test pa" "packages"
expect "halvix test --filter cart pa" "packages"

if ((failures > 0)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "bash completion: all cases passed"
