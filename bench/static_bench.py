#!/usr/bin/env python3
"""Static files: `halvix serve` next to nginx serving the same 1 MiB file
from the same folder (sendfile on), with ab at concurrency 16, one request
per connection; and a 304 answer (If-None-Match with the file's ETag) next
to the hello route of the same server. Rounds alternate the runs; the best
rate of each is shown, with failed and unexpected-status answers summed
over the rounds. A run with failures exits 1.

Usage: bench/static_bench.py [path to halvix] [requests per ab run] [rounds]"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from servers_bench import free_port, make_project, stop, wait_for, write  # noqa: E402
from traffic_bench import ab, ensure_tools, nginx_conf  # noqa: E402

FILE = "/1mb.bin"
HELLO = "/hello/ann"


def etag_of(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as response:
        return response.headers["ETag"]


def main():
    halvix = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/halvix")
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    tools = ensure_tools()
    root = tempfile.mkdtemp(prefix="halvix-static-bench-")
    os.chmod(root, 0o755)  # nginx's workers run as another user
    processes = []
    try:
        project = f"{root}/project"
        port = free_port()
        make_project(project, port, 0, 0)
        with open(f"{project}/public/1mb.bin", "wb") as file:
            file.write(os.urandom(1 << 20))
        write(f"{project}/public/ok.txt", "ok")
        subprocess.run([halvix, "build"], cwd=project, check=True, stdout=subprocess.DEVNULL)
        halvix_server = subprocess.Popen([halvix, "serve"], cwd=project, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(halvix_server)
        wait_for(port, HELLO)
        etag = etag_of(port, FILE)
        runs = {
            "halvix 1 MiB": (port, FILE, [], 0),
            "halvix 304": (port, FILE, [f"If-None-Match: {etag}"], requests),
            "halvix hello": (port, HELLO, [], 0),
        }
        if tools["nginx"]:
            nginx_port = free_port()
            write(f"{root}/nginx/nginx.conf",
                  nginx_conf(f"{root}/nginx", nginx_port, f"root {project}/build/public;",
                             "sendfile on; tcp_nopush on;"))
            processes.append(subprocess.Popen(
                ["nginx", "-p", f"{root}/nginx", "-c", f"{root}/nginx/nginx.conf", "-g", "daemon off;"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_for(nginx_port, "/ok.txt")
            runs["nginx 1 MiB"] = (nginx_port, FILE, [], 0)
        best = {name: 0.0 for name in runs}
        p99 = {name: float("nan") for name in runs}
        problems = {name: 0 for name in runs}
        for _ in range(rounds):
            for name, (run_port, path, headers, expected_non2xx) in runs.items():
                result = ab(run_port, path, 16, requests, headers=headers)
                if result["rate"] > best[name]:
                    best[name], p99[name] = result["rate"], result["p99"]
                problems[name] += result["failed"] + abs(result["non2xx"] - expected_non2xx)
        print(f"ab -c 16, {requests} requests per run, best of {rounds} rounds:")
        for name in runs:
            print(f"  {name:14} {best[name]:10.0f} requests/s   p99 {p99[name]:4.0f} ms   "
                  f"failed or unexpected status: {problems[name]}")
        if "nginx 1 MiB" in best:
            print(f"  1 MiB: halvix / nginx = {best['halvix 1 MiB'] / best['nginx 1 MiB']:.2f}")
        print(f"  304 / hello route = {best['halvix 304'] / best['halvix hello']:.2f}")
        return 1 if any(problems.values()) else 0
    finally:
        for process in processes:
            if process.args[0] == halvix:
                stop(process)
            else:
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
