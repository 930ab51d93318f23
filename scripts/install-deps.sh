#!/usr/bin/env bash
# Installs the Debian packages that building and testing Halvix need.
# Quiet and quick when everything is already present.
set -euo pipefail

packages=(cmake ninja-build g++ libsqlite3-dev libssl-dev libjemalloc-dev libgtest-dev
          libbenchmark-dev chromium clang libclang-rt-dev libhiredis-dev libpq-dev libedit-dev pkg-config
          redis-server postgresql nginx-light lua5.4)
# The browser test drives chromium from Node.js; any installed node will do.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
