#!/usr/bin/env python3
"""Times building values of n parts next to python3 doing the same, for
n = 50k, 100k, 200k and 400k: an array of n appends (`a[] = i`) then its
sum, at the top level and in a function; a string of n `s += "x"`; and an
object of n members set by assignment then read n times. The Halvix side
is BM_ArrayAppends, BM_ArrayAppendsInFunction, BM_StringAppends and
BM_ObjectMembers of bench/interpreter_bench.cpp. Prints each time, the
ratio halvix/python, and how much the time grew from the previous n
(twice as many parts; 2.0 is linear)."""
import sys

from compare_python import halvix_ms, program_runner

SIZES = [50000, 100000, 200000, 400000]
ROUNDS = 3

PYTHON = {
    "BM_ArrayAppends": """
a = []
i = 0
while i < N:
    a.append(i)
    i += 1
total = 0
for x in a:
    total += x
""",
    "BM_StringAppends": """
s = ""
i = 0
while i < N:
    s += "x"
    i += 1
first = s[0]
""",
    "BM_ObjectMembers": """
o = {}
i = 0
while i < N:
    o["k" + str(i)] = i
    i += 1
total = 0
i = 0
while i < N:
    total += o["k" + str(i)]
    i += 1
""",
}
# Python's side of BM_ArrayAppendsInFunction: the same work in a function.
PYTHON["BM_ArrayAppendsInFunction"] = (
    "def build():\n"
    + "".join("    " + line + "\n" for line in PYTHON["BM_ArrayAppends"].strip().splitlines())
    + "build()\n"
)


def fastest(run):
    return min(run() for _ in range(ROUNDS))


def main():
    bench_binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/halvix_bench"
    print(f"{'work':26} {'n':>7} {'halvix ms':>10} {'python3 ms':>10} {'ratio':>6} {'growth':>6}")
    for name, source in PYTHON.items():
        previous = None
        for n in SIZES:
            ours = fastest(lambda: halvix_ms(bench_binary, f"{name}/{n}"))
            theirs = fastest(program_runner(source.replace("N", str(n))))
            growth = f"{ours / previous:6.2f}" if previous else f"{'':6}"
            print(f"{name:26} {n:7} {ours:10.1f} {theirs:10.1f} {ours / theirs:6.2f} {growth}")
            previous = ours


if __name__ == "__main__":
    main()
