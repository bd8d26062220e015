#!/usr/bin/env python3
"""Condenses a ctest run to one line per test program and the failures in full.

usage: ctest-summary.py <build folder> <ctest log> [<title>]

The log is ctest's own output with --output-on-failure. Each ctest test is
one GoogleTest suite in a process of its own (cmake/gtest_suites.py); the
counts are of GoogleTest's tests, read from the JSON report each process
writes, so they stay comparable whatever the grouping. A test that its
process did not report (it crashed or hung during it) counts as failed, and
so does every test of a process that failed after its tests had passed (a
leak found at exit, a sanitizer report). Test programs are named by their
tests/ folder, the label of their suites. Exits 1 when any test failed or none ran.
"""
import collections
import glob
import json
import os
import re
import sys

RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\**\s*(\S.*?)\s+[\d.]+ sec\s*$")
FAILED_NOTRUN = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\**\s*(Not Run|Disabled|\S.*?)\s*$")
# GoogleTest's own lines in a failed process's output.
GTEST_LINE = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+?)(?: \(\d+ ms\))?\s*$")


def suites_of(build):
    """ctest test name -> (its GoogleTest test names, its report file, its
    label: the test program's folder), from the manifests the test programs'
    builds wrote (cmake/gtest_suites.py)."""
    suites = {}
    for path in glob.glob(os.path.join(build, "tests", "*_suites.json")):
        with open(path) as text:
            manifest = json.load(text)
        for name, suite in manifest["suites"].items():
            suites[name] = (suite["tests"], suite["report"], manifest["label"])
    return suites


def reported(report):
    """GoogleTest's JSON report: test name -> passed / skipped / failed."""
    verdicts = {}
    try:
        with open(report) as text:
            document = json.load(text)
    except (OSError, ValueError):
        return verdicts
    for suite in document.get("testsuites", []):
        for case in suite.get("testsuite", []):
            name = f"{case.get('classname', suite.get('name'))}.{case['name']}"
            if case.get("failures"):
                verdicts[name] = "failed"
            elif case.get("result") == "SKIPPED":
                verdicts[name] = "skipped"
            elif case.get("status") == "RUN":
                verdicts[name] = "passed"
    return verdicts


def from_output(lines):
    """The verdicts a process printed before it ended early (no report)."""
    verdicts = {}
    for line in lines:
        match = GTEST_LINE.match(line.strip())
        if match:
            kind, name = match.groups()
            verdicts[name] = {"OK": "passed", "FAILED": "failed", "SKIPPED": "skipped"}[kind]
    return verdicts


def main():
    build, log_path = sys.argv[1], sys.argv[2]
    title = sys.argv[3] if len(sys.argv) > 3 else build
    suites = suites_of(build)
    verdicts = {}
    outputs = collections.defaultdict(list)
    current = None
    with open(log_path, errors="replace") as log:
        for line in log:
            match = RESULT.match(line) or FAILED_NOTRUN.match(line)
            if match:
                current, verdict = match.group(1), match.group(2)
                verdicts[current] = verdict
                outputs[current].append(line)
                continue
            if line.startswith("The following tests FAILED") or re.match(r"^\d+% tests passed", line):
                current = None
            if current is not None:
                outputs[current].append(line)

    passed = collections.Counter()
    skipped = collections.Counter()
    failed = collections.defaultdict(list)
    failed_processes = []
    for name, verdict in verdicts.items():
        label = suites[name][2] if name in suites else "(unlabelled)"
        process_passed = verdict.startswith("Passed")
        if name not in suites:
            # Not a suite (a program that was not built): one test.
            if process_passed:
                passed[label] += 1
            elif verdict.lstrip("*").startswith(("Skipped", "Not Run", "Disabled")):
                skipped[label] += 1
            else:
                failed[label].append(name)
                failed_processes.append((name, label, [name]))
            continue
        tests, report, _ = suites[name]
        results = reported(report) or from_output(outputs[name])
        bad = []
        for test in tests:
            result = results.get(test, "failed")
            if result == "passed":
                passed[label] += 1
            elif result == "skipped":
                skipped[label] += 1
            else:
                bad.append(test)
        if not process_passed and not bad:
            # Every test passed, then the process failed (a leak at exit, a
            # sanitizer report): any of them may be the cause.
            bad = [t for t in tests if results.get(t) == "passed"]
            passed[label] -= len(bad)
        failed[label].extend(bad)
        if bad or not process_passed:
            failed_processes.append((name, label, bad))

    programs = sorted(set(passed) | set(failed) | set(skipped))
    print(f"== {title}")
    for label in programs:
        total = passed[label] + len(failed[label]) + skipped[label]
        note = f", {skipped[label]} skipped" if skipped[label] else ""
        if failed[label]:
            print(f"  test_{label}: {len(failed[label])} of {total} FAILED{note}")
        else:
            print(f"  test_{label}: {passed[label]} passed{note}")
    total_failed = sum(len(v) for v in failed.values())
    total = sum(passed.values()) + total_failed + sum(skipped.values())
    # The per-program counts above and this total are what a change to the
    # build or to how tests run must leave as they were.
    print(f"  {total} tests in {len(programs)} programs: {sum(passed.values())} passed, "
          f"{sum(skipped.values())} skipped, {total_failed} failed")
    for name, label, bad in failed_processes:
        print(f"\n---- {name} (test_{label}): {verdicts[name]}")
        for test in bad:
            print(f"  failed or unfinished: {test}")
        sys.stdout.write("".join(outputs[name]))
    if sum(passed.values()) + total_failed == 0:
        print("no test ran")
        return 1
    return 1 if total_failed or failed_processes else 0


if __name__ == "__main__":
    sys.exit(main())
