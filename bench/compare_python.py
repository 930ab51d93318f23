#!/usr/bin/env python3
"""Runs the interpreter benchmarks next to the same programs in python3 and
prints the ratio halvix/python for each (lower is better). The two sides run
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

PROGRAMS = [("BM_Fib25", "fib(25)", FIB), ("BM_WhileLoop3M", "while loop 0..2,999,999", LOOP)]
ROUNDS = 7


def python_ms(code):
    start = time.perf_counter()
    exec(code, {})
    return (time.perf_counter() - start) * 1000


def halvix_ms(bench_binary, name):
    output = subprocess.run(
        [bench_binary, f"--benchmark_filter=^{name}$", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1000.0}
    runs = [run for run in json.loads(output)["benchmarks"] if run.get("run_type") == "iteration"]
    if not runs:
        raise RuntimeError(f"no runs of {name}")
    return runs[0]["real_time"] * scale[runs[0]["time_unit"]]


def main():
    bench_binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/halvix_bench"
    print(f"{'program':28} {'halvix ms':>10} {'python3 ms':>11} {'ratio':>6}")
    for name, label, source in PROGRAMS:
        code = compile(source, "<bench>", "exec")
        ours = theirs = float("inf")
        for _ in range(ROUNDS):
            ours = min(ours, halvix_ms(bench_binary, name))
            theirs = min(theirs, python_ms(code))
        print(f"{label:28} {ours:10.1f} {theirs:11.1f} {ours / theirs:6.2f}")


if __name__ == "__main__":
    main()
