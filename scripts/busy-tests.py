#!/usr/bin/env python3
"""Measures which tests keep a core busy, and the long ones; writes tests/TestWeights.cmake.

usage: busy-tests.py <build folder> [jobs] [--write]

Runs every ctest test of the build (a GoogleTest suite in one process) once,
as ctest would (its command, folder and environment), `jobs` at a time
(default 2), and takes each test's CPU time
(user + system of it and the programs it waited for) over its wall time.
A test that used at least a second of CPU at half a core or more is busy:
the test scripts run more tests than cores at once, and a busy test then
holds a whole core's share (tests/CMakeLists.txt). On a machine that others
load, a test gets only part of a core, so "half a core" is scaled by the
share a process got at the start (cores over the load average). A test of
at least LONG_SECONDS is long: the list gives its seconds, and ctest starts
the longest first. Prints the busiest tests; with --write replaces
tests/TestWeights.cmake. Run it in the ASan tree, as the lists were
measured.
"""
import concurrent.futures
import json
import os
import subprocess
import sys
import time

BUSY_SHARE = 0.5
BUSY_SECONDS = 1.0
LONG_SECONDS = 5.0


def tests_of(build):
    shown = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                           check=True, capture_output=True, text=True).stdout
    for test in json.loads(shown)["tests"]:
        env = dict(os.environ)
        folder = build
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                for pair in prop["value"]:
                    key, value = pair.split("=", 1)
                    env[key] = value
            elif prop["name"] == "WORKING_DIRECTORY":
                folder = prop["value"]
        yield test["name"], test["command"], folder, env


def measure(test):
    name, command, folder, env = test
    start = time.monotonic()
    child = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    return name, status, usage.ru_utime + usage.ru_stime, wall


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = args[0]
    jobs = int(args[1]) if len(args) > 1 else 2
    os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    os.environ.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    share = min(1.0, os.cpu_count() / max(os.getloadavg()[0], 1.0))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(measure, tests_of(build)))
    busy = sorted((r for r in results if r[2] >= BUSY_SECONDS and r[2] >= BUSY_SHARE * share * r[3]),
                  key=lambda r: -r[2])
    cpu = sum(r[2] for r in results)
    wall = sum(r[3] for r in results)
    print(f"{len(results)} tests: {cpu:.0f} CPU-s over {wall:.0f} test-seconds; {len(busy)} busy "
          f"(a process's share of a core at the start: {share:.2f})")
    with open(os.path.join(build, "busy-tests.tsv"), "w") as out:
        for name, status, used, took in results:
            out.write(f"{name}\t{status}\t{used:.2f}\t{took:.2f}\n")
    for name, status, used, took in busy[:40]:
        print(f"  {used:7.1f} CPU-s {took:7.1f} s  {name}")
    if "--write" in sys.argv:
        here = os.path.dirname(os.path.abspath(__file__))
        long = sorted((r for r in results if r[3] >= LONG_SECONDS), key=lambda r: r[0])
        with open(os.path.join(here, "..", "tests", "TestWeights.cmake"), "w") as out:
            out.write("# Written by scripts/busy-tests.py from a run under ASan. Tests (a suite\n"
                      "# each) that keep a core busy: at least half a core for at least a second.\n"
                      "set(KESTO_BUSY_TESTS\n")
            for name in sorted(r[0] for r in busy):
                out.write(f"  [=[{name}]=]\n")
            out.write(")\n# Tests that take at least "
                      f"{LONG_SECONDS:.0f} s, each with its seconds: ctest starts the longest first.\n"
                      "set(KESTO_TEST_SECONDS\n")
            for name, _, _, took in long:
                out.write(f"  [=[{name}]=] {took:.0f}\n")
            out.write(")\n")


if __name__ == "__main__":
    main()
