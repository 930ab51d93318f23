#!/usr/bin/env python3
"""Runs the same small programs in Halvix, python3, Lua 5.4, PHP and Node and
prints their times side by side: the interpreter's standing among the
languages its users would otherwise pick.

Workloads: recursive fib(27); 5,000,000 iterations of `total = total + j*j`
at top level (global variables in each language; the sum wraps around in
Halvix and Lua, turns into a float in PHP and Node, into a big integer in
python3); 1,000,000 calls of a closure held in a variable (the loop around
the calls included); and 5,000,000 iterations of `x = x * 1.0000001 + 0.5`.

How it measures: every run is a fresh process pinned with taskset to one
core (--core), and reports the CPU time of the program alone, without
starting the interpreter or compiling the program: Halvix is one iteration
of its benchmark in the halvix_bench binary (a fresh Interpreter over the
parsed program: built-ins set up and the program run), python3 times exec()
of compiled code, Lua a load()ed chunk (os.clock), PHP eval() (no opcache
JIT, as php-cli runs by default), Node vm.runInThisContext (JIT included).
CPU time rather than wall time, because the machine may be shared.
The languages alternate within each of 7 rounds (--rounds), in reverse
order every other round, and each reports its median and its fastest run.

How to read it: the first table is ms, median (fastest); `h/py3` and `h/lua`
are Halvix's median over python3's and Lua's (below 1.0, Halvix is faster).
The second is the median per unit in ns: one loop iteration (time / 5M),
one closure call with its loop iteration (time / 1M), one call of fib
(time / 2*fib(28)-1 calls). A language that is not installed is skipped with
a note. --json FILE writes every run, the medians, the versions and
the machine's load for later comparison."""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from compare_python import halvix_ms  # noqa: E402


def fib_calls(n):
    """Calls that the recursive fib(n) makes: 2 * fib(n + 1) - 1."""
    previous, current = 0, 1
    for _ in range(n + 1):
        previous, current = current, previous + current
    return 2 * previous - 1


def counting_loop(counter, count, variable, initial, update):
    """`variable = update`, count times, at top level in each language. The
    names in `update` are bare; PHP's get their `$`."""
    def php(text):
        return re.sub(r"\b([a-z_]\w*)", r"$\1", text)

    return {
        "python3": f"{counter} = 0\n{variable} = {initial}\nwhile {counter} < {count}:\n"
                   f"    {variable} = {update}\n    {counter} = {counter} + 1\n",
        "lua": f"{counter} = 0\n{variable} = {initial}\nwhile {counter} < {count} do\n"
               f"  {variable} = {update}\n  {counter} = {counter} + 1\nend\n",
        "php": f"${counter} = 0;\n${variable} = {initial};\nwhile (${counter} < {count}) {{\n"
               f"  ${variable} = {php(update)};\n  ${counter} = ${counter} + 1;\n}}\n",
        "node": f"let {counter} = 0\nlet {variable} = {initial}\nwhile ({counter} < {count}) {{\n"
                f"  {variable} = {update}\n  {counter} = {counter} + 1\n}}\n",
    }


def closure_calls(count):
    """`add_one`, a closure over `step` held in a variable, called count times."""
    adders = {
        "python3": "def adder(step):\n    def add(n):\n        return n + step\n    return add\n"
                   "add_one = adder(1)\n",
        "lua": "function adder(step)\n  return function(n) return n + step end\nend\nadd_one = adder(1)\n",
        "php": "function adder($step) {\n  return function($n) use ($step) { return $n + $step; };\n}\n"
               "$add_one = adder(1);\n",
        "node": "function adder(step) {\n  return function(n) { return n + step }\n}\n"
                "let add_one = adder(1)\n",
    }
    calls = counting_loop("i", count, "total", "0", "add_one(total)")
    return {language: adder + calls[language] for language, adder in adders.items()}


# Each workload: its label, the Halvix benchmark of bench/interpreter_bench.cpp
# that runs the same program, what one unit is and how many there are, and the
# program in each other language.
WORKLOADS = [
    {
        "name": "fib27", "label": "fib(27)", "benchmark": "BM_Fib27",
        "unit": "fib call", "units": fib_calls(27),
        "python3": "def fib(n):\n    if n < 2:\n        return n\n"
                   "    return fib(n - 1) + fib(n - 2)\nfib(27)\n",
        "lua": "function fib(n)\n  if n < 2 then return n end\n"
               "  return fib(n - 1) + fib(n - 2)\nend\nfib(27)\n",
        "php": "function fib($n) {\n  if ($n < 2) { return $n; }\n"
               "  return fib($n - 1) + fib($n - 2);\n}\nfib(27);\n",
        "node": "function fib(n) {\n  if (n < 2) { return n }\n"
                "  return fib(n - 1) + fib(n - 2)\n}\nfib(27)\n",
    },
    {
        "name": "squares_loop", "label": "5M total = total + j*j", "benchmark": "BM_SquaresLoop5M",
        "unit": "iteration", "units": 5_000_000,
        **counting_loop("j", 5_000_000, "total", "0", "total + j * j"),
    },
    {
        "name": "closure_calls", "label": "1M closure calls", "benchmark": "BM_ClosureCalls1M",
        "unit": "call", "units": 1_000_000, **closure_calls(1_000_000),
    },
    {
        "name": "float_loop", "label": "5M x = x * 1.0000001 + 0.5", "benchmark": "BM_FloatLoop5M",
        "unit": "iteration", "units": 5_000_000,
        **counting_loop("i", 5_000_000, "x", "0.0", "x * 1.0000001 + 0.5"),
    },
]

# Each other language: its program, the command that reads a workload's source
# on stdin, runs it at top level and prints the CPU ms it took, and the command
# that prints its version.
TIMERS = {
    "python3": (["python3", "-c",
                 "import sys, time\n"
                 "code = compile(sys.stdin.read(), '<bench>', 'exec')\n"
                 "start = time.process_time()\n"
                 "exec(code, {})\n"
                 "print((time.process_time() - start) * 1000)\n"],
                ["python3", "--version"]),
    "lua": (["lua5.4", "-e",
             "local chunk = assert(load(io.read('a')))\n"
             "local start = os.clock()\n"
             "chunk()\n"
             "print((os.clock() - start) * 1000)\n"],
            ["lua5.4", "-v"]),
    "php": (["php", "-r",
             "function cpu_ms() { $u = getrusage();\n"
             "  return ($u['ru_utime.tv_sec'] + $u['ru_stime.tv_sec']) * 1000\n"
             "    + ($u['ru_utime.tv_usec'] + $u['ru_stime.tv_usec']) / 1000; }\n"
             "$__source = stream_get_contents(STDIN);\n"
             "$__start = cpu_ms();\n"
             "eval($__source);\n"
             "echo cpu_ms() - $__start, \"\\n\";\n"],
            ["php", "--version"]),
    "node": (["node", "-e",
              "const source = require('fs').readFileSync(0, 'utf8')\n"
              "const start = process.cpuUsage()\n"
              "require('vm').runInThisContext(source)\n"
              "const used = process.cpuUsage(start)\n"
              "console.log((used.user + used.system) / 1000)\n"],
             ["node", "--version"]),
}


def pinned(core, command):
    return ["taskset", "-c", str(core), *command]


def other_ms(core, language, source):
    command = TIMERS[language][0]
    output = subprocess.run(pinned(core, command), input=source, check=True,
                            capture_output=True, text=True).stdout
    return float(output.split()[-1])


def version(command):
    result = subprocess.run(command, capture_output=True, text=True)
    return (result.stdout or result.stderr).strip().splitlines()[0]


def available_languages(bench_binary):
    """The languages this machine can run, their versions, and a note for each one it cannot."""
    languages, skipped = {}, {}
    if os.path.exists(bench_binary):
        languages["halvix"] = f"halvix_bench ({bench_binary})"
    else:
        skipped["halvix"] = f"{bench_binary} not found (build with -DHALVIX_BUILD_BENCH=ON)"
    for language, (command, version_command) in TIMERS.items():
        if shutil.which(command[0]):
            languages[language] = version(version_command)
        else:
            skipped[language] = f"{command[0]} is not installed"
    return languages, skipped


def run_once(bench_binary, core, language, workload):
    if language == "halvix":
        # One iteration, one run like the others': libbenchmark 1.7 reads the
        # minimum time in seconds, and any first iteration takes longer.
        return halvix_ms(bench_binary, workload["benchmark"], clock="cpu_time",
                         prefix=pinned(core, []), flags=["--benchmark_min_time=0.000001"])
    return other_ms(core, language, workload[language])


def measure(bench_binary, core, rounds, languages):
    runs = {w["name"]: {language: [] for language in languages} for w in WORKLOADS}
    order = list(languages)
    for round_index in range(rounds):
        for workload in WORKLOADS:
            for language in order if round_index % 2 == 0 else reversed(order):
                runs[workload["name"]][language].append(run_once(bench_binary, core, language, workload))
    return runs


def summarize(runs):
    results = {}
    for workload in WORKLOADS:
        languages = {}
        for language, times in runs[workload["name"]].items():
            median = statistics.median(times)
            languages[language] = {"median_ms": median, "fastest_ms": min(times), "runs_ms": times,
                                   "median_ns_per_unit": median * 1e6 / workload["units"]}
        results[workload["name"]] = {"label": workload["label"], "unit": workload["unit"],
                                     "units": workload["units"], "languages": languages,
                                     "halvix_over_python3": ratio(languages, "python3"),
                                     "halvix_over_lua": ratio(languages, "lua")}
    return results


def ratio(languages, other):
    if "halvix" not in languages or other not in languages:
        return None
    return languages["halvix"]["median_ms"] / languages[other]["median_ms"]


def print_tables(results, languages):
    names = list(languages)
    print(f"{'ms, median (fastest)':28}" + "".join(f"{name:>20}" for name in names)
          + f"{'h/py3':>7}{'h/lua':>7}")
    for result in results.values():
        cells = "".join(f"{cell['median_ms']:11.1f} ({cell['fastest_ms']:6.1f})"
                        for cell in result["languages"].values())
        ratios = "".join(f"{r:7.2f}" if r is not None else f"{'-':>7}"
                         for r in (result["halvix_over_python3"], result["halvix_over_lua"]))
        print(f"{result['label']:28}{cells}{ratios}")
    print()
    print(f"{'ns per unit, median':28}{'unit':>10}" + "".join(f"{name:>9}" for name in names))
    for result in results.values():
        cells = "".join(f"{cell['median_ns_per_unit']:9.1f}" for cell in result["languages"].values())
        print(f"{result['label']:28}{result['unit']:>10}{cells}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bench_binary", nargs="?", default="build/release/bench/halvix_bench")
    parser.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)),
                        help="the core every run is pinned to (default: the last one)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--json", metavar="FILE", help="also write the results as JSON to FILE")
    args = parser.parse_args()

    languages, skipped = available_languages(args.bench_binary)
    load_before = os.getloadavg()
    results = summarize(measure(args.bench_binary, args.core, args.rounds, languages))
    load_after = os.getloadavg()

    print(f"CPU time of each program, {args.rounds} alternating rounds, pinned to core {args.core}; "
          f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after, on {os.cpu_count()} cores")
    for language, described in languages.items():
        print(f"  {language}: {described}")
    for language, reason in skipped.items():
        print(f"{language}: skipped, {reason}")
    print_tables(results, languages)
    if args.json:
        report = {"core": args.core, "rounds": args.rounds, "clock": "process CPU time",
                  "cpus": os.cpu_count(), "load_before": load_before, "load_after": load_after,
                  "versions": languages, "skipped": skipped, "workloads": results}
        with open(args.json, "w") as file:
            json.dump(report, file, indent=2)


if __name__ == "__main__":
    main()
