#!/usr/bin/env python3
"""The resident memory of `halvix serve` running the starter project of
`halvix create`, after start-up and after 3,000 requests (its home page,
its documentation page and a greeting, in turn), with the anonymous part
of it: the process's own data (the program image, values, buffers), apart
from the pages of the program and its libraries read from disk. The goal
of the bytecode VM is at most 11 MB resident; it reports, never fails.

Usage: bench/serve_memory_bench.py [path to halvix]"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from servers_bench import free_port, get, start_halvix, stop, wait_for  # noqa: E402
from traffic_bench import resident_kb  # noqa: E402


def anonymous_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    return 0

REQUESTS = 3000
PATHS = ["/", "/docs", "/hello/Ada"]
GOAL_KB = 11 * 1024


def main():
    halvix = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/halvix")
    with tempfile.TemporaryDirectory(prefix="halvix-bench-") as folder:
        root = os.path.join(folder, "site")
        subprocess.run([halvix, "create", "site"], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([halvix, "build"], cwd=root, check=True, stdout=subprocess.DEVNULL)
        port = free_port()
        server = start_halvix(halvix, ["serve", "--port", str(port), "--host", "127.0.0.1"], root)
        try:
            wait_for(port, "/")
            started = (resident_kb(server.pid), anonymous_kb(server.pid))
            for n in range(REQUESTS):
                if get(port, PATHS[n % len(PATHS)]) is None:
                    sys.exit(f"request {n} got no answer")
            after = (resident_kb(server.pid), anonymous_kb(server.pid))
        finally:
            stop(server)
    for label, (resident, anonymous) in (("after start-up", started),
                                         (f"after {REQUESTS} requests", after)):
        print(f"halvix serve, the starter, {label}: {resident / 1024:.1f} MB resident, "
              f"{anonymous / 1024:.1f} MB of it anonymous")
    verdict = "met" if after[0] <= GOAL_KB else "not met"
    print(f"goal: at most {GOAL_KB / 1024:.0f} MB resident after the requests: {verdict}")


if __name__ == "__main__":
    main()
