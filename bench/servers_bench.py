#!/usr/bin/env python3
"""The command-line servers as a user meets them:

- time from `halvix start` to the first successful response, for a
  starter-sized project and for one of 200 routes and 100 views;
- time from saving a changed file to serving the new content;
- requests per second of `halvix serve` (after `halvix build`) for a hello
  route and a templated page (layout, include, loop of 50) under ab, one
  request per connection, next to a minimal Node.js http server and an
  Express server doing the same work.

Usage: bench/servers_bench.py [path to halvix] [requests per ab run] [folder holding node_modules]"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ITEMS = 50


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)


def make_project(root, port, routes, views):
    hello = 'route "/hello/:name" { return "<h1>Hello " + params.name + "</h1>" }\n'
    page = 'route "/page" { return view("page.hvx", {title: "Page", items: items}) }\n'
    items = "const items = [" + ", ".join(
        f'{{name: "user{i}", email: "u{i}@example.test"}}' for i in range(ITEMS)) + "]\n"
    extra = "".join(f'route "/r{i}/:id" {{ return "r{i} " + params.id }}\n' for i in range(routes))
    write(f"{root}/app/main.hvx", items + hello + page + extra)
    write(f"{root}/views/layout.hvx", "<!doctype html>\n<html><head><title>{{ title }}</title></head>\n"
          "<body>\ninclude \"partials/nav.hvx\"\n{{ content }}\n</body></html>\n")
    write(f"{root}/views/partials/nav.hvx", '<nav><a href="/">Home</a> <a href="/docs">Docs</a></nav>\n')
    write(f"{root}/views/page.hvx", 'extend "layout.hvx"\nsection content {\n<ul>\n'
          "{% for item in items %}<li>{{ item.name }}: {{ item.email }}</li>\n{% end %}</ul>\n}\n")
    for i in range(views):
        write(f"{root}/views/extra/v{i}.hvx", 'extend "../layout.hvx"\n<p>{{ title }} ' + str(i) + "</p>\n")
    write(f"{root}/public/style.css", "body { margin: 0 }\n")
    write(f"{root}/halvix.config.json", f'{{"port": {port}, "open_browser": false}}\n')


def get(port, path, timeout=1.0):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as reply:
            return reply.read().decode()
    except OSError:
        return None


def wait_for(port, path, expected=None, limit=30.0):
    start = time.perf_counter()
    while time.perf_counter() - start < limit:
        body = get(port, path)
        if body is not None and (expected is None or expected in body):
            return time.perf_counter() - start
        time.sleep(0.005)
    raise RuntimeError(f"nothing answered {path} on port {port}")


def start_halvix(halvix, args, root):
    return subprocess.Popen([halvix, *args], cwd=root, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(process):
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()


def startup_and_reload(halvix, label, routes, views, reload_too):
    root = tempfile.mkdtemp(prefix="halvix-bench-")
    try:
        port = free_port()
        make_project(root, port, routes, views)
        began = time.perf_counter()
        server = start_halvix(halvix, ["start"], root)
        try:
            wait_for(port, "/hello/a")
            print(f"  start to first response, {label}: {(time.perf_counter() - began) * 1000:.0f} ms")
            if reload_too:
                time.sleep(0.5)  # the watcher takes its first snapshot after the first install
                samples = []
                with open(f"{root}/app/main.hvx") as file:
                    source = file.read()
                for round_ in range(5):
                    write(f"{root}/app/main.hvx", source.replace("<h1>Hello", f"<h1>Hi{round_}"))
                    saved = time.perf_counter()
                    wait_for(port, "/hello/a", f"Hi{round_}")
                    samples.append((time.perf_counter() - saved) * 1000)
                    time.sleep(0.3)
                print("  save to new content served: " +
                      ", ".join(f"{s:.0f}" for s in samples) + f" ms (max {max(samples):.0f})")
        finally:
            stop(server)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def ab_rate(port, path, concurrency, requests):
    """requests/s; a run with failed or non-2xx requests ends the script with
    status 1, since an error path can look fast."""
    output = subprocess.run(["ab", "-q", "-n", str(requests), "-c", str(concurrency),
                             f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True).stdout
    rate = 0.0
    for line in output.splitlines():
        if line.startswith("Requests per second"):
            rate = float(line.split()[3])
        elif line.startswith("Non-2xx responses") or (
                line.startswith("Failed requests") and int(line.split()[2]) > 0):
            sys.exit(f"ab on {path} (port {port}) reported: {line.strip()}")
    if rate == 0.0:
        sys.exit(f"ab on {path} (port {port}) measured nothing:\n{output}")
    return rate


def serve_throughput(halvix, requests, node_deps):
    root = tempfile.mkdtemp(prefix="halvix-bench-")
    servers = []
    try:
        ours = free_port()
        make_project(root, ours, 0, 0)
        subprocess.run([halvix, "build"], cwd=root, check=True, stdout=subprocess.DEVNULL)
        servers.append(start_halvix(halvix, ["serve"], root))
        ports = {"halvix serve": ours}
        have_express = os.path.isdir(f"{node_deps}/node_modules/express")
        if shutil.which("node") and have_express:
            node, express = free_port(), free_port()
            environment = dict(os.environ, NODE_PATH=f"{node_deps}/node_modules")
            servers.append(subprocess.Popen(["node", f"{HERE}/node/express_server.js", str(express)],
                                            env=environment))
            ports["express"] = express
            servers.append(subprocess.Popen(["node", f"{HERE}/node/page_server.js", str(node)]))
            ports["node http"] = node
        else:
            print(f"  Node.js comparison skipped: node or express missing (npm install in {node_deps})")
        for port in ports.values():
            wait_for(port, "/hello/a")
        print(f"  {'requests/s (c=16)':22} " + " ".join(f"{name:>14}" for name in ports))
        for path in ("/hello/ann", "/page"):
            rates = []
            for port in ports.values():
                ab_rate(port, path, 16, requests // 4)  # warm-up
                rates.append(ab_rate(port, path, 16, requests))
            print(f"  {path:22} " + " ".join(f"{rate:14.0f}" for rate in rates))
    finally:
        for server in servers:
            if server.args[0] == halvix:
                stop(server)
            else:
                server.kill()
                server.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    halvix = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/halvix")
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    node_deps = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else "build/bench-node-deps")
    print("halvix start:")
    startup_and_reload(halvix, "starter-sized", 4, 4, True)
    startup_and_reload(halvix, "200 routes, 100 views", 200, 100, False)
    if shutil.which("ab") is None:
        print("halvix serve: skipped, ab (apache2-utils) is not installed")
        return
    print("halvix serve after build:")
    serve_throughput(halvix, requests, node_deps)


if __name__ == "__main__":
    main()
