#!/usr/bin/env python3
"""Runs Halvix next to the same work in python3 and prints the ratio
halvix/python for each (lower is better): fib(25) in-process and answered
by a route of `halvix serve`, both against python3 computing it
in-process, and a page render
against Jinja2. The two sides run alternately, several rounds, and each
reports its fastest run: on a shared machine whose speed drifts, that
compares them under the same conditions. The interpreter alone, next to
python3, Lua, PHP and Node, is bench/compare_languages.py."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from servers_bench import free_port, get, start_halvix, stop, wait_for, write  # noqa: E402

FIB = """
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)
fib(25)
"""

# The page of bench/template_bench.cpp.
LAYOUT = """<!doctype html>
<html><head><title>{{ title }}</title></head>
<body>
{% include "partials/nav.html" %}
{% block content %}{% endblock %}
</body></html>
"""
NAV = '<nav><a href="/">Home</a> <a href="/docs">Docs</a></nav>\n'
PAGE = """{% extends "layout.html" %}{% block content %}<ul>
{% for item in items %}<li>{{ item.name }}: {{ item.email }}</li>
{% endfor %}</ul>
{% endblock %}"""
RENDERS = 2000
ROUNDS = 7
SCALE_TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}


def program_runner(source):
    code = compile(source, "<bench>", "exec")

    def run_ms():
        start = time.perf_counter()
        exec(code, {})
        return (time.perf_counter() - start) * 1000

    return run_ms


def jinja_runner():
    try:
        import jinja2
    except ImportError:
        return None
    loader = jinja2.DictLoader({"layout.html": LAYOUT, "partials/nav.html": NAV, "page.html": PAGE})
    page = jinja2.Environment(loader=loader).get_template("page.html")
    items = [{"name": f"user{i}", "email": f"u{i}@example.test"} for i in range(100)]

    def render_ms():
        start = time.perf_counter()
        for _ in range(RENDERS):
            page.render(title="T", items=items)
        return (time.perf_counter() - start) * 1000 / RENDERS

    return render_ms


# The same fib as a route of a built project.
ROUTE_FIB = """func fib(n) {
    if (n < 2) { return n }
    return fib(n - 1) + fib(n - 2)
}
route "/fib" { return fib(25) }
"""


class RouteFib:
    """`halvix serve` of a project whose /fib route computes fib(25); one
    request's time, end to end over 127.0.0.1."""

    def __init__(self, halvix):
        self.root = tempfile.mkdtemp(prefix="halvix-bench-")
        self.port = free_port()
        write(f"{self.root}/app/main.hvx", ROUTE_FIB)
        write(f"{self.root}/views/.keep", "")
        write(f"{self.root}/halvix.config.json", f'{{"port": {self.port}, "open_browser": false}}\n')
        subprocess.run([halvix, "build"], cwd=self.root, check=True, stdout=subprocess.DEVNULL)
        self.process = start_halvix(halvix, ["serve"], self.root)
        wait_for(self.port, "/fib", "75025")

    def run_ms(self):
        start = time.perf_counter()
        if get(self.port, "/fib", timeout=30) != "75025":
            raise RuntimeError("/fib did not answer 75025")
        return (time.perf_counter() - start) * 1000

    def close(self):
        stop(self.process)
        shutil.rmtree(self.root, ignore_errors=True)


def halvix_ms(bench_binary, name, clock="real_time", prefix=(), flags=()):
    """The time of one benchmark of halvix_bench, in ms: `clock` is the
    library's real_time or cpu_time; `prefix` wraps the command (taskset)."""
    output = subprocess.run(
        [*prefix, bench_binary, f"--benchmark_filter=^{name}$", "--benchmark_format=json", *flags],
        check=True, capture_output=True, text=True).stdout
    runs = [run for run in json.loads(output)["benchmarks"] if run.get("run_type") == "iteration"]
    if not runs:
        raise RuntimeError(f"no runs of {name}")
    return runs[0][clock] * SCALE_TO_MS[runs[0]["time_unit"]]


def compare(ours_ms, label, other, unit):
    scale = 1000.0 if unit == "us" else 1.0
    ours = theirs = float("inf")
    for _ in range(ROUNDS):
        ours = min(ours, ours_ms())
        theirs = min(theirs, other())
    print(f"{label:34} {ours * scale:10.1f} {theirs * scale:10.1f} {unit:>4} {ours / theirs:6.2f}")


def main():
    bench_binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/halvix_bench"
    print(f"{'work':34} {'halvix':>10} {'python3':>10} {'unit':>4} {'ratio':>6}")
    # In-process beside the route, to see what serving a request adds.
    compare(lambda: halvix_ms(bench_binary, "BM_Fib25"), "fib(25)", program_runner(FIB), "ms")
    halvix = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(bench_binary))), "halvix")
    if os.path.exists(halvix):
        route = RouteFib(halvix)
        try:
            compare(route.run_ms, "fib(25) through a route", program_runner(FIB), "ms")
        finally:
            route.close()
    jinja = jinja_runner()
    if jinja is None:
        print("page render vs Jinja2: skipped, python3 cannot import jinja2 "
              "(install the Debian package python3-jinja2)")
    else:
        compare(lambda: halvix_ms(bench_binary, "BM_RenderPage"), "page render (Jinja2 on the right)", jinja, "us")


if __name__ == "__main__":
    main()
