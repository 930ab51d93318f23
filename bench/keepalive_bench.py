#!/usr/bin/env python3
"""Keep-alive throughput of `halvix serve` beside nginx, on 127.0.0.1.

wrk -t4 -c64 keeps every connection open and sends /hello/ann to halvix
(keep_alive_timeout 5, otherwise the default configuration) and to nginx
answering `return 200` with the same body. Each server runs pinned to the
same cores, wrk to others, so the two compare on equal ground; rounds
alternate the servers and the report gives each one's median, the ratio of
the medians, and every round.

Usage: bench/keepalive_bench.py [path to halvix] [seconds per run] [rounds]
                                [server cores] [wrk cores]"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from servers_bench import free_port, make_project, stop, wait_for, write  # noqa: E402
from traffic_bench import ensure_tools, nginx_conf  # noqa: E402

HELLO = "/hello/ann"
BODY = "<h1>Hello ann</h1>"
CONNECTIONS = 64
THREADS = 4


def pinned(cores, command):
    return ["taskset", "-c", cores, *command]


def wrk(cores, port, seconds):
    """requests/s and the count of answers that were not 2xx or 3xx."""
    output = subprocess.run(pinned(cores, ["wrk", f"-t{THREADS}", f"-c{CONNECTIONS}",
                                           f"-d{seconds}s", f"http://127.0.0.1:{port}{HELLO}"]),
                            capture_output=True, text=True).stdout
    found = re.search(r"Requests/sec:\s+([\d.]+)", output)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    return float(found.group(1)) if found else 0.0, int(errors.group(1)) if errors else 0


def start(command, cwd=None):
    return subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_halvix(halvix, root, cores):
    port = free_port()
    make_project(f"{root}/project", port, 0, 0)
    subprocess.run([halvix, "build"], cwd=f"{root}/project", check=True,
                   stdout=subprocess.DEVNULL)
    write(f"{root}/project/build/halvix.config.json",
          json.dumps({"port": port, "keep_alive_timeout": 5}))
    return start(pinned(cores, [halvix, "serve"]), cwd=f"{root}/project"), port


def start_nginx(root, cores):
    port = free_port()
    prefix = f"{root}/nginx"
    os.makedirs(prefix, exist_ok=True)
    # One worker per pinned core, as halvix gets those cores.
    workers = len(os.sched_getaffinity(0) & set(parse_cores(cores)))
    write(f"{prefix}/nginx.conf", nginx_conf(
        prefix, port, f'location / {{ default_type text/html; return 200 "{BODY}"; }}')
        .replace("worker_processes auto;", f"worker_processes {workers};"))
    return start(pinned(cores, ["nginx", "-p", prefix, "-c", f"{prefix}/nginx.conf",
                                "-g", "daemon off;"])), port


def parse_cores(cores):
    """"0-3,6" as [0, 1, 2, 3, 6]."""
    listed = []
    for part in cores.split(","):
        first, _, last = part.partition("-")
        listed += range(int(first), int(last or first) + 1)
    return listed


def main():
    halvix = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/halvix")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    server_cores = sys.argv[4] if len(sys.argv) > 4 else "0-3"
    wrk_cores = sys.argv[5] if len(sys.argv) > 5 else "4-7"
    tools = ensure_tools()
    if not (tools["wrk"] and tools["nginx"] and shutil.which("taskset")):
        print("keep-alive bench skipped: wrk, nginx or taskset is missing")
        return
    root = tempfile.mkdtemp(prefix="halvix-keepalive-")
    processes = []
    try:
        halvix_process, halvix_port = start_halvix(halvix, root, server_cores)
        processes.append(halvix_process)
        nginx_process, nginx_port = start_nginx(root, server_cores)
        processes.append(nginx_process)
        for port in (halvix_port, nginx_port):
            wait_for(port, HELLO)
        rates = {"halvix": [], "nginx": []}
        failures = []
        print(f"keep-alive, wrk -t{THREADS} -c{CONNECTIONS} -d{seconds}s on {HELLO}; "
              f"servers on cores {server_cores}, wrk on {wrk_cores}:")
        for round_ in range(rounds):
            for name, port in (("halvix", halvix_port), ("nginx", nginx_port)):
                rate, non2xx = wrk(wrk_cores, port, seconds)
                rates[name].append(rate)
                if non2xx:
                    failures.append(f"{name} round {round_ + 1}: {non2xx} non-2xx")
            print(f"  round {round_ + 1}: halvix {rates['halvix'][-1]:9.0f}   "
                  f"nginx {rates['nginx'][-1]:9.0f}   "
                  f"ratio {rates['halvix'][-1] / max(rates['nginx'][-1], 1):.2f}")
        ours, theirs = statistics.median(rates["halvix"]), statistics.median(rates["nginx"])
        print(f"  median: halvix {ours:9.0f} req/s   nginx {theirs:9.0f} req/s   "
              f"ratio {ours / max(theirs, 1):.2f}")
    finally:
        for process in processes:
            if process.args[-1] == "serve":
                stop(process)  # halvix stops on SIGINT, as at a terminal
            else:
                process.terminate()
                process.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        sys.exit("Runs with non-2xx answers:\n  " + "\n  ".join(failures))


if __name__ == "__main__":
    main()
