#!/usr/bin/env python3
"""Lists a GoogleTest program's tests and writes one ctest test per suite.

usage: gtest_suites.py <program> <label> <working folder> <results folder>
                       <ctest file> <manifest file>

Run after the program is linked. Each suite runs in one process of its own
(`--gtest_filter=<suite>.*`), its tests one after the other as GoogleTest
runs a whole program: a sanitizer program's start costs about as much CPU
as a small test, and a test per process spent a third of the sanitizer
stages on starts. Every test still runs, and each process writes
GoogleTest's JSON report of its tests to the results folder, which
scripts/ctest-summary.py reads to count tests, not processes.

The manifest (JSON) names each suite's tests and its report file, so a
suite whose process crashed still counts the tests it did not report.
"""
import json
import os
import subprocess
import sys

# A test may take up to this long, as when each had a process of its own; a
# suite's process gets the sum, up to the cap, so one hung test cannot hold
# the run for hours.
SECONDS_PER_TEST = 300
SECONDS_PER_SUITE_AT_MOST = 900


def list_tests(program, folder):
    listed = subprocess.run([program, "--gtest_list_tests"], cwd=folder, check=True,
                            capture_output=True, text=True, timeout=60).stdout
    suites = {}
    suite = None
    for line in listed.splitlines():
        if not line.strip():
            continue
        # "Suite.  # TypeParam = …" starts a suite; "  Test  # GetParam() = …"
        # is one of its tests.
        name = line.split("#", 1)[0].strip()
        if not line.startswith(" "):
            # Other lines at the margin ("Running main() from …") are not
            # suites.
            suite = name[:-1] if name.endswith(".") else None
            if suite is not None:
                suites.setdefault(suite, [])
        elif suite is not None:
            suites[suite].append(f"{suite}.{name}")
    return suites


def bracket(text):
    """A CMake bracket argument that no test name can end early."""
    level = "="
    while f"]{level}]" in text:
        level += "="
    return f"[{level}[{text}]{level}]"


def main():
    program, label, folder, results, ctest_file, manifest_file = sys.argv[1:7]
    name = os.path.basename(program)
    suites = list_tests(program, folder)
    lines = []
    manifest = {"label": label, "suites": {}}
    for suite, tests in suites.items():
        # Two programs may have suites of one name: the ctest test is named
        # by the label (the test folder) too.
        test = f"{label}/{suite}"
        report = os.path.join(results, name, suite.replace("/", "-") + ".json")
        timeout = min(SECONDS_PER_TEST * len(tests), SECONDS_PER_SUITE_AT_MOST)
        lines.append(f"add_test({bracket(test)} {bracket(program)} "
                     f"{bracket('--gtest_filter=' + suite + '.*')} "
                     f"{bracket('--gtest_output=json:' + report)})")
        lines.append(f"set_tests_properties({bracket(test)} PROPERTIES "
                     f"WORKING_DIRECTORY {bracket(folder)} TIMEOUT {timeout} LABELS {bracket(label)})")
        manifest["suites"][test] = {"tests": tests, "report": report}
    lines.append(f"set({name}_TESTS " + " ".join(bracket(s) for s in manifest["suites"]) + ")")
    for path, text in ((ctest_file, "\n".join(lines) + "\n"),
                       (manifest_file, json.dumps(manifest, indent=1) + "\n")):
        with open(path + ".new", "w") as out:
            out.write(text)
        os.replace(path + ".new", path)


if __name__ == "__main__":
    main()
