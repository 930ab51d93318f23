#!/usr/bin/env python3
"""Runs Halvix benchmarks next to the same work in python3 and prints the
ratio halvix/python for each (lower is better): the interpreter against
python3's own, and a page render against Jinja2. The two sides run
alternately, several rounds, and each reports its fastest run: on a shared
machine whose speed drifts, that compares them under the same conditions."""
import json
import subprocess
import sys
import time

FIB = """
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)
fib(25)
"""

# Top-level, as in the Halvix program: both run on global variables.
LOOP = """
i = 0
total = 0
while i < 3000000:
    total = total + i
    i = i + 1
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


def halvix_ms(bench_binary, name):
    output = subprocess.run(
        [bench_binary, f"--benchmark_filter=^{name}$", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    runs = [run for run in json.loads(output)["benchmarks"] if run.get("run_type") == "iteration"]
    if not runs:
        raise RuntimeError(f"no runs of {name}")
    return runs[0]["real_time"] * SCALE_TO_MS[runs[0]["time_unit"]]


def compare(bench_binary, name, label, other, unit):
    scale = 1000.0 if unit == "us" else 1.0
    ours = theirs = float("inf")
    for _ in range(ROUNDS):
        ours = min(ours, halvix_ms(bench_binary, name))
        theirs = min(theirs, other())
    print(f"{label:34} {ours * scale:10.1f} {theirs * scale:10.1f} {unit:>4} {ours / theirs:6.2f}")


def main():
    bench_binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/halvix_bench"
    print(f"{'work':34} {'halvix':>10} {'python3':>10} {'unit':>4} {'ratio':>6}")
    compare(bench_binary, "BM_Fib25", "fib(25)", program_runner(FIB), "ms")
    compare(bench_binary, "BM_WhileLoop3M", "while loop 0..2,999,999", program_runner(LOOP), "ms")
    jinja = jinja_runner()
    if jinja is None:
        print("page render vs Jinja2: skipped, python3 cannot import jinja2 "
              "(install the Debian package python3-jinja2)")
    else:
        compare(bench_binary, "BM_RenderPage", "page render (Jinja2 on the right)", jinja, "us")


if __name__ == "__main__":
    main()
