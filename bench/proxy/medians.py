"""Medians of bench/proxy/run.sh's rounds and the benchmark's ratios to wrk, for
the build under test and, when run.sh ran one, the build before."""
import re
import statistics
import sys

UNITS = {"": 1, "k": 1e3, "K": 1e3, "M": 1e6, "G": 1e9}
series = {}
rounds = []


def note(name, value):
    series.setdefault(name, []).append(value)
    if rounds:
        rounds[-1][name] = value


for line in sys.stdin:
    if line.startswith("== round"):
        rounds.append({})
        note("load", float(line.split("load ")[1].split()[0]))
    elif line.startswith("wrk-"):
        found = re.search(r"(Requests|Transfer)/sec:\s*([\d.]+)([KMG]?)", line)
        if found and found.group(1) == "Requests":
            note(line.split()[0], float(found.group(2)) * UNITS[found.group(3)])
        elif found:
            # wrk's byte units are binary.
            binary = {"": 1, "K": 2**10, "M": 2**20, "G": 2**30}[found.group(3)]
            note(line.split()[0] + " MB/s", float(found.group(2)) * binary / 1e6)
    elif line.startswith("BM_") or line.startswith("before BM_"):
        name = line.split("/")[0]
        rate = re.search(r"requests_per_s=([\d.]+)([kM]?)", line)
        if rate:
            note(name, float(rate.group(1)) * UNITS[rate.group(2)])
        throughput = re.search(r"bytes_per_second=([\d.]+)([kMG]?)i?/s", line)
        if throughput and "Large" in name:
            # Google Benchmark's M is 2^20 bytes.
            note(name + " MB/s", float(throughput.group(1)) * {"k": 2**10, "M": 2**20, "G": 2**30}.get(throughput.group(2), 1) / 1e6)
        rss = re.search(r"peak_rss_MiB=([\d.]+)", line)
        if rss and "Large" in name:
            note(name + " peak RSS MiB", float(rss.group(1)))

medians = {name: statistics.median(values) for name, values in series.items()}
for name, values in series.items():
    print(f"{name}: median {medians[name]:.1f} of {', '.join(f'{v:.1f}' for v in values)}")
pairs = [(prefix + ours, theirs) for prefix in ("", "before ")
         for ours, theirs in (("BM_RequestSessionsConcurrency100", "wrk-c100-close"),
                              ("BM_ConnectionSessionSequential", "wrk-c1"))]
for ours, theirs in pairs:
    if ours in medians and theirs in medians:
        each = [r[ours] / r[theirs] for r in rounds if ours in r and theirs in r]
        print(f"ratio {ours} / {theirs}: {medians[ours] / medians[theirs]:.2f} of the medians; "
              f"per round {', '.join(f'{v:.2f}' for v in each)} (median {statistics.median(each):.2f})")
