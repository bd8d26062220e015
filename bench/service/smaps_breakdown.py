#!/usr/bin/env python3
"""Where a process's resident memory goes, from /proc/<pid>/smaps.

Usage: smaps_breakdown.py <pid>

Mappings are grouped as: the program's own file (text, read-only data and
data of the binary), each shared library (all its mappings), the brk heap,
thread stacks (anonymous mappings that hold a thread's stack pointer, read
from /proc/<pid>/task/*/syscall, plus the main [stack]), and the remaining
anonymous memory (glibc malloc arenas of non-main threads, mmap'd blocks,
library-private allocations). Prints PSS and RSS per group, largest first,
and the number of threads. Needs to read another process's smaps and
syscall files (root, or the same user with ptrace access).
"""
import os
import sys


def stack_pointers(pid):
    pointers = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                fields = f.read().split()
        except OSError:
            continue
        # "nr a0..a5 sp pc" for a thread in a system call, "-1 sp pc" when
        # it is not; "running" while on a processor.
        if len(fields) >= 3 and fields[0] != "running":
            pointers.append(int(fields[-2], 16))
    return pointers


def mappings(pid):
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                if current:
                    yield current
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = {"start": start, "end": end, "perms": head[1],
                           "path": " ".join(head[5:]) if len(head) > 5 else "", "Pss": 0, "Rss": 0}
            elif head[0] in ("Pss:", "Rss:") and current is not None:
                current[head[0][:-1]] += int(head[1])
    if current:
        yield current


def main():
    pid = sys.argv[1]
    exe = os.path.realpath(f"/proc/{pid}/exe")
    pointers = stack_pointers(pid)
    groups = {}
    for m in mappings(pid):
        path = m["path"]
        if path == exe:
            name = "program " + os.path.basename(exe) + " (text, rodata, data)"
        elif path == "[heap]":
            name = "heap (brk: main arena)"
        elif path == "[stack]":
            name = "thread stacks"
        elif path.startswith("/"):
            name = os.path.basename(path)
        elif path == "" and any(m["start"] <= sp < m["end"] for sp in pointers):
            name = "thread stacks"
        elif path == "":
            name = "other anonymous (thread arenas, mmap blocks)"
        else:
            name = path
        g = groups.setdefault(name, [0, 0])
        g[0] += m["Pss"]
        g[1] += m["Rss"]
    threads = len(os.listdir(f"/proc/{pid}/task"))
    total_pss = sum(g[0] for g in groups.values())
    total_rss = sum(g[1] for g in groups.values())
    print(f"threads: {threads}  PSS {total_pss / 1024:.1f} MiB  RSS {total_rss / 1024:.1f} MiB")
    for name, (pss, rss) in sorted(groups.items(), key=lambda item: -item[1][0]):
        if pss < 64 and rss < 64:
            continue
        print(f"  {pss / 1024:7.2f} MiB PSS  {rss / 1024:7.2f} MiB RSS  {name}")
    small = [g for g in groups.values() if g[0] < 64 and g[1] < 64]
    if small:
        print(f"  {sum(g[0] for g in small) / 1024:7.2f} MiB PSS  {sum(g[1] for g in small) / 1024:7.2f} MiB RSS"
              f"  {len(small)} smaller groups")


if __name__ == "__main__":
    main()
