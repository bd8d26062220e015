#!/usr/bin/env python3
"""Condenses a ctest run to one line per test program and the failures in full.

usage: ctest-summary.py <build folder> <ctest log> [<title>]

The log is ctest's own output with --output-on-failure. Test programs are the
ctest labels (one per tests/ folder); the label of each test comes from
`ctest --show-only=json-v1`. Exits 1 when any test failed or none ran.
"""
import collections
import json
import re
import subprocess
import sys

RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\**\s*(\S.*?)\s+[\d.]+ sec\s*$")
FAILED_NOTRUN = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\**\s*(Not Run|Disabled|\S.*?)\s*$")


def labels_by_test(build):
    shown = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                           check=True, capture_output=True, text=True).stdout
    labels = {}
    for test in json.loads(shown).get("tests", []):
        label = "(unlabelled)"
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS" and prop.get("value"):
                label = prop["value"][0]
        labels[test["name"]] = label
    return labels


def main():
    build, log_path = sys.argv[1], sys.argv[2]
    title = sys.argv[3] if len(sys.argv) > 3 else build
    labels = labels_by_test(build)
    passed = collections.Counter()
    skipped = collections.Counter()
    failed = collections.defaultdict(list)
    outputs = {}
    current = None
    with open(log_path, errors="replace") as log:
        for line in log:
            match = RESULT.match(line) or FAILED_NOTRUN.match(line)
            if match:
                name, verdict = match.group(1), match.group(2)
                label = labels.get(name, "(unlabelled)")
                if verdict.startswith("Passed"):
                    passed[label] += 1
                    current = None
                elif verdict.lstrip("*").startswith(("Skipped", "Not Run", "Disabled")):
                    # A case that says why it cannot run here (no root, no
                    # systemd); ctest does not count it as failed either.
                    skipped[label] += 1
                    current = None
                else:
                    failed[label].append(name)
                    outputs[name] = [line]
                    current = name
                continue
            if line.startswith("The following tests FAILED") or re.match(r"^\d+% tests passed", line):
                current = None
            if current is not None:
                outputs[current].append(line)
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
    for label in programs:
        for name in failed[label]:
            print(f"\n---- {name} (test_{label})")
            sys.stdout.write("".join(outputs[name]))
    ran = sum(passed.values()) + sum(len(v) for v in failed.values())
    if ran == 0:
        print("no test ran")
        return 1
    return 1 if any(failed.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
