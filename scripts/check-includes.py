#!/usr/bin/env python3
"""Fails when a file under src/ includes a module above its own.

Imports flow one way, from the commands down to the platform: a module may
include itself and the modules listed before it here, nothing else.
"""
import pathlib
import re
import sys

LAYERS = ["platform", "base", "lang", "runtime", "templates", "project", "server", "hosts", "cli"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+)/[^"]+"')


def violations(src):
    rank = {name: level for level, name in enumerate(LAYERS)}
    for path in sorted(src.rglob("*.[ch]pp")):
        module = path.relative_to(src).parts[0]
        if module not in rank:
            yield f"{path}: folder '{module}' is not a known layer"
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target not in rank:
                yield f"{path}:{number}: includes unknown module '{target}'"
            elif rank[target] > rank[module]:
                yield f"{path}:{number}: {module} may not include {target} (above it)"


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    found = list(violations(src))
    for message in found:
        print(message)
    if found:
        print("Include order: " + " < ".join(LAYERS))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
