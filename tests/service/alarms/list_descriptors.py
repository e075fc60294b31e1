#!/usr/bin/python3
"""Alarm command of the tests: writes each descriptor it was started with and
what it names, one "fd target" a line, to the file named by its argument."""
import os
import sys

listing = sorted(int(fd) for fd in os.listdir("/proc/self/fd"))
lines = []
for fd in listing:
    try:
        target = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        continue  # the listing's own descriptor, closed by now
    lines.append(f"{fd} {target}\n")
with open(sys.argv[1] + ".part", "w") as out:
    out.writelines(lines)
os.rename(sys.argv[1] + ".part", sys.argv[1])
