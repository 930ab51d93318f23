#!/usr/bin/env python3
"""`halvix serve` under real traffic, side by side with nginx (`return 200`),
`php -S` with plain PHP templates and Node.js `http`, all on 127.0.0.1:

- ab, one request per connection, on the hello route and the templated page
  (layout, include, loop of 50) at concurrency 16, 64 and 256: requests/s,
  failed and non-2xx answers, and the 99th percentile, in rounds that
  alternate the servers;
- keep-alive: wrk at concurrency 64 against halvix with keep_alive_timeout
  and Node.js http with its default keep-alive;
- 200 clients sending one byte per second while ab runs;
- 10,000 idle connections: the growth of halvix's resident memory, and the
  time a normal request takes meanwhile.

halvix runs with the default configuration, apart from the instance for
keep-alive and idle connections: keep_alive_timeout 5, and max_connections
20000 (by default the 10,000 idle ones would fill the server, and the
request measured beside them would get the 503 page, as it should). Usage: bench/traffic_bench.py [path to halvix] [requests per ab run] [rounds]"""
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from servers_bench import free_port, make_project, stop, wait_for, write  # noqa: E402

HELLO = "/hello/ann"
PAGE = "/page"
CONCURRENCIES = (16, 64, 256)

PHP_ROUTER = r"""<?php
if (preg_match('#^/hello/([^/?\#]+)#', $_SERVER['REQUEST_URI'], $m)) {
    echo "<h1>Hello " . $m[1] . "</h1>";
    return;
}
$items = [];
for ($i = 0; $i < 50; $i++) $items[] = ['name' => "user$i", 'email' => "u$i@example.test"];
$title = "Page";
include __DIR__ . '/layout.php';
"""
PHP_LAYOUT = """<!doctype html>
<html><head><title><?= $title ?></title></head>
<body>
<?php include __DIR__ . '/nav.php'; ?>
<ul>
<?php foreach ($items as $item): ?><li><?= $item['name'] ?>: <?= $item['email'] ?></li>
<?php endforeach; ?></ul>

</body></html>
"""
PHP_NAV = '<nav><a href="/">Home</a> <a href="/docs">Docs</a></nav>\n'

NGINX_CONF = """worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    {http}
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        {server}
    }}
}}
"""


def nginx_conf(prefix, port, server, http="", workers="auto"):
    """An nginx.conf for one loopback server whose block holds `server`."""
    return NGINX_CONF.format(prefix=prefix, port=port, server=server, http=http, workers=workers)


def ensure_tools():
    wanted = {"ab": "apache2-utils", "wrk": "wrk", "nginx": "nginx-light", "php": "php-cli"}
    missing = [package for tool, package in wanted.items() if shutil.which(tool) is None]
    if missing and shutil.which("apt-get") and os.geteuid() == 0:
        subprocess.run(["apt-get", "install", "-y", "-qq", *missing],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {tool: shutil.which(tool) is not None for tool in [*wanted, "node"]}


def ab(port, path, concurrency, requests, keep_alive=False, headers=()):
    """requests/s, failed, non-2xx, 99th percentile in ms."""
    command = ["ab", "-q", "-n", str(requests), "-c", str(concurrency)]
    if keep_alive:
        command.append("-k")
    for header in headers:
        command += ["-H", header]
    output = subprocess.run([*command, f"http://127.0.0.1:{port}{path}"],
                            capture_output=True, text=True).stdout

    def number(pattern, default=0.0):
        found = re.search(pattern, output, re.MULTILINE)
        return float(found.group(1)) if found else default

    return {"rate": number(r"^Requests per second:\s+([\d.]+)"),
            "failed": int(number(r"^Failed requests:\s+(\d+)")),
            "non2xx": int(number(r"^Non-2xx responses:\s+(\d+)")),
            "p99": number(r"^\s+99%\s+(\d+)", float("nan"))}


def wrk(port, path, connections, seconds=5):
    output = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s",
                             f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True).stdout
    found = re.search(r"Requests/sec:\s+([\d.]+)", output)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    return float(found.group(1)) if found else 0.0, int(errors.group(1)) if errors else 0


# Runs whose requests failed or were not answered 2xx: an error path can
# look fast, so the report ends with status 1 when there is any.
FAILURES = []


def note_failures(label, failed, non2xx):
    if failed or non2xx:
        FAILURES.append(f"{label}: {failed} failed, {non2xx} non-2xx")


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def request_ms(port, path):
    began = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        client.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        while client.recv(65536):
            pass
    return (time.perf_counter() - began) * 1000


class Servers:
    """Every server of the comparison, started once and stopped at exit."""

    def __init__(self, halvix, tools, root):
        self.processes = []
        self.ports = {}
        self.root = root
        self.halvix = halvix
        project = f"{root}/project"
        port = free_port()
        make_project(project, port, 0, 0)
        subprocess.run([halvix, "build"], cwd=project, check=True, stdout=subprocess.DEVNULL)
        self.halvix_process = self.start("halvix", port, [halvix, "serve"], cwd=project)
        keep_port = free_port()
        kept = f"{root}/kept"
        shutil.copytree(f"{project}/build", f"{kept}/build")
        write(f"{kept}/build/halvix.config.json",
              json.dumps({"port": keep_port, "keep_alive_timeout": 5, "max_connections": 20000}))
        self.kept_process = self.start("halvix keep-alive", keep_port, [halvix, "serve"], cwd=kept)
        if tools["nginx"]:
            nginx_port = free_port()
            os.makedirs(f"{root}/nginx", exist_ok=True)
            write(f"{root}/nginx/nginx.conf", nginx_conf(
                f"{root}/nginx", nginx_port,
                'location / { default_type text/html; return 200 "<h1>Hello ann</h1>"; }'))
            self.start("nginx", nginx_port, ["nginx", "-p", f"{root}/nginx", "-c",
                                              f"{root}/nginx/nginx.conf", "-g", "daemon off;"])
        if tools["php"]:
            php_port = free_port()
            for name, text in (("router.php", PHP_ROUTER), ("layout.php", PHP_LAYOUT), ("nav.php", PHP_NAV)):
                write(f"{root}/php/{name}", text)
            self.start("php -S", php_port, ["php", "-S", f"127.0.0.1:{php_port}", f"{root}/php/router.php"],
                       cwd=f"{root}/php")
        # The HTTP server alone (a fixed page, no application): what the
        # connection layer can do by itself.
        bare = os.path.join(os.path.dirname(halvix), "bench", "halvix_http_bench_server")
        if os.path.exists(bare):
            bare_port = free_port()
            self.start("bare keep-alive", bare_port, [bare, str(bare_port), "0", "0", "5"])
        if tools["node"]:
            node_port, node_keep_port = free_port(), free_port()
            self.start("node http", node_port, ["node", f"{HERE}/node/page_server.js", str(node_port)])
            self.start("node keep-alive", node_keep_port,
                       ["node", f"{HERE}/node/page_server.js", str(node_keep_port), "keep-alive"])
        for port in self.ports.values():
            wait_for(port, HELLO)

    def start(self, name, port, command, cwd=None):
        process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        self.ports[name] = port
        return process

    def close(self):
        for process in self.processes:
            if process.args[0] == self.halvix:
                stop(process)
            else:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()


def one_request_per_connection(servers, requests, rounds):
    names = [name for name in ("halvix", "nginx", "php -S", "node http") if name in servers.ports]
    print("ab, one request per connection "
          f"({requests} requests, best of {rounds} rounds; failed / non-2xx summed over rounds):")
    print(f"  {'path':10} {'c':>4} " + " ".join(f"{name:>24}" for name in names))
    for path in (HELLO, PAGE):
        for concurrency in CONCURRENCIES:
            results = {name: [] for name in names}
            for _ in range(rounds):
                for name in names:
                    results[name].append(ab(servers.ports[name], path, concurrency, requests))
            cells = []
            for name in names:
                runs = results[name]
                best = max(run["rate"] for run in runs)
                failed = sum(run["failed"] for run in runs)
                non2xx = sum(run["non2xx"] for run in runs)
                p99 = max(run["p99"] for run in runs)
                cells.append(f"{best:7.0f} {failed}/{non2xx} p99 {p99:3.0f}ms")
                note_failures(f"{name} {path} c{concurrency}", failed, non2xx)
            print(f"  {path:10} {concurrency:>4} " + " ".join(f"{cell:>24}" for cell in cells))
            ours = max(run["rate"] for run in results["halvix"])
            ratios = [f"{name} {ours / max(run['rate'] for run in results[name]):.2f}x"
                      for name in names[1:] if max(run["rate"] for run in results[name]) > 0]
            if ratios:
                print(f"  {'':10} {'':>4}   halvix vs " + ", ".join(ratios))


def keep_alive(servers, rounds):
    if "wrk" not in servers.tools or "node keep-alive" not in servers.ports:
        print("keep-alive: skipped (wrk or node missing)")
        return
    print("keep-alive, wrk -c64 -t2 for 5 s (best of rounds; non-2xx summed):")
    if "bare keep-alive" in servers.ports:
        bare = max(wrk(servers.ports["bare keep-alive"], "/", 64)[0] for _ in range(rounds))
        node = max(wrk(servers.ports["node keep-alive"], HELLO, 64)[0] for _ in range(rounds))
        print(f"  {'HttpServer alone, fixed page':28} {bare:8.0f}   node hello {node:8.0f}   "
              f"ratio {bare / node:.2f}")
    for path in (HELLO, PAGE):
        rates = {"halvix keep-alive": [], "node keep-alive": []}
        errors = {name: 0 for name in rates}
        for _ in range(rounds):
            for name in rates:
                rate, non2xx = wrk(servers.ports[name], path, 64)
                rates[name].append(rate)
                errors[name] += non2xx
        for name, count in errors.items():
            note_failures(f"{name} {path}", 0, count)
        ours, theirs = max(rates["halvix keep-alive"]), max(rates["node keep-alive"])
        print(f"  {path:10} halvix {ours:8.0f} ({errors['halvix keep-alive']} non-2xx)   "
              f"node {theirs:8.0f}   ratio {ours / theirs:.2f}")


def trickle(port, clients, stop_event):
    """Keeps `clients` connections sending one byte per second."""
    request = b"GET /hello/slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 200
    sockets = []
    offsets = []
    while not stop_event.is_set():
        while len(sockets) < clients:
            try:
                sockets.append(socket.create_connection(("127.0.0.1", port), timeout=1))
                offsets.append(0)
            except OSError:
                break
        for i, client in enumerate(list(sockets)):
            try:
                client.send(request[offsets[i] % len(request):][:1])
                offsets[i] += 1
            except OSError:  # timed out by the server: a new one takes its place
                client.close()
                sockets[i] = None
        kept = [(s, o) for s, o in zip(sockets, offsets) if s is not None]
        sockets, offsets = [s for s, _ in kept], [o for _, o in kept]
        stop_event.wait(1.0)
    for client in sockets:
        client.close()


def slow_clients(servers, requests, rounds):
    port = servers.ports["halvix"]
    print("200 clients sending one byte per second while ab -c16 runs on /hello/ann:")
    without, with_slow = [], []
    for _ in range(rounds):
        without.append(ab(port, HELLO, 16, requests)["rate"])
        stop_event = threading.Event()
        sender = threading.Thread(target=trickle, args=(port, 200, stop_event))
        sender.start()
        time.sleep(1.5)  # let the slow clients connect and start sending
        result = ab(port, HELLO, 16, requests)
        stop_event.set()
        sender.join()
        with_slow.append(result["rate"])
        note_failures("halvix with slow clients", result["failed"], result["non2xx"])
        print(f"  without {without[-1]:8.0f} req/s   with {result['rate']:8.0f} req/s   "
              f"failed/non-2xx {result['failed']}/{result['non2xx']}")
    print(f"  best with / best without: {max(with_slow) / max(without):.2f}")


def idle_connections(servers, count=10000):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1024), hard))
    pid = servers.kept_process.pid
    port = servers.ports["halvix keep-alive"]
    before = resident_kb(pid)
    baseline_ms = min(request_ms(port, HELLO) for _ in range(5))
    clients = []
    began = time.perf_counter()
    try:
        for _ in range(count):
            clients.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        opened = time.perf_counter() - began
        time.sleep(0.5)  # let the server accept the last of them
        during = resident_kb(pid)
        meanwhile_ms = min(request_ms(port, HELLO) for _ in range(5))
        print(f"{count} idle connections (opened in {opened:.1f} s): resident memory "
              f"{before / 1024:.1f} MB -> {during / 1024:.1f} MB (+{(during - before) / 1024:.1f} MB); "
              f"a request took {baseline_ms:.2f} ms before, {meanwhile_ms:.2f} ms meanwhile")
    finally:
        for client in clients:
            client.close()


def main():
    halvix = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/halvix")
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    tools = ensure_tools()
    if not tools["ab"]:
        print("traffic bench skipped: ab (apache2-utils) is not installed")
        return
    root = tempfile.mkdtemp(prefix="halvix-traffic-")
    servers = None
    try:
        servers = Servers(halvix, tools, root)
        servers.tools = [tool for tool, present in tools.items() if present]
        one_request_per_connection(servers, requests, rounds)
        keep_alive(servers, rounds)
        slow_clients(servers, requests, rounds)
        idle_connections(servers)
    finally:
        if servers:
            servers.close()
        shutil.rmtree(root, ignore_errors=True)
    if FAILURES:
        sys.exit("Runs with failed or non-2xx requests:\n  " + "\n  ".join(FAILURES))


if __name__ == "__main__":
    main()
