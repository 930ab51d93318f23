#!/usr/bin/env python3
"""Runs the interpreter benchmarks next to the same programs in python3 and
prints the ratio halvix/python for each (lower is better). Each side reports
its fastest of several runs: on a shared machine the minimum is the figure
least disturbed by other work."""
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

PROGRAMS = [("BM_Fib25", "fib(25)", FIB), ("BM_WhileLoop3M", "while loop 0..2,999,999", LOOP)]
REPETITIONS = 7


def python_ms(source):
    code = compile(source, "<bench>", "exec")
    times = []
    for _ in range(REPETITIONS):
        start = time.perf_counter()
        exec(code, {})
        times.append((time.perf_counter() - start) * 1000)
    return min(times)


def halvix_ms(bench_binary, name):
    output = subprocess.run(
        [bench_binary, f"--benchmark_filter=^{name}$", f"--benchmark_repetitions={REPETITIONS}",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}
    times = [run["real_time"] * scale[run["time_unit"]]
             for run in json.loads(output)["benchmarks"] if run.get("run_type") == "iteration"]
    if not times:
        raise RuntimeError(f"no runs of {name}")
    return min(times)


def main():
    bench_binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/halvix_bench"
    print(f"{'program':28} {'halvix ms':>10} {'python3 ms':>11} {'ratio':>6}")
    for name, label, source in PROGRAMS:
        ours = halvix_ms(bench_binary, name)
        theirs = python_ms(source)
        print(f"{label:28} {ours:10.1f} {theirs:11.1f} {ours / theirs:6.2f}")


if __name__ == "__main__":
    main()
