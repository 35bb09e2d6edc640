#!/usr/bin/env python3
"""Stops a run before its first build when the disk it will fill lacks room: a build stopped by a
full disk fails at some link an hour in, its message a linker's, and what it filled stays full.

  free_disk.py PATH=GIB [PATH=GIB ...]

Each PATH (a folder the run writes; it need not stand yet) needs GIB GiB. Paths on one file system
share its room, so their needs add up. Exits 1 naming each file system that lacks room, what it
has and what the run needs there; 0 otherwise."""
import os
import sys

GIB = 1 << 30


def standing_part(path):
    """The path itself or the nearest folder above it that stands: where its files will go."""
    path = os.path.abspath(path)
    while not os.path.exists(path):
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return path


def shortfalls(needs):
    """needs: [(path, bytes)]. The lines naming each file system whose free room is less than the
    paths on it need together; [] where every one has room."""
    by_device = {}
    for path, amount in needs:
        where = standing_part(path)
        device = os.stat(where).st_dev
        entry = by_device.setdefault(device, {"paths": [], "need": 0, "where": where})
        entry["paths"].append(path)
        entry["need"] += amount
    lines = []
    for entry in by_device.values():
        st = os.statvfs(entry["where"])
        free = st.f_bavail * st.f_frsize
        if free < entry["need"]:
            lines.append(f"not enough free disk for {', '.join(entry['paths'])}: the run needs about "
                         f"{entry['need'] / GIB:.1f} GiB there and its file system has {free / GIB:.1f} GiB "
                         f"free; free some room and run it again")
    return lines


def parse(argument):
    path, sep, amount = argument.rpartition("=")
    try:
        gib = float(amount)
    except ValueError:
        gib = -1.0
    if not sep or not path or not gib >= 0:
        raise ValueError(f"not PATH=GIB: {argument!r}")
    return path, int(gib * GIB)


def main(argv):
    try:
        needs = [parse(a) for a in argv[1:]]
    except ValueError as e:
        print(f"free_disk.py: {e}", file=sys.stderr)
        return 2
    lines = shortfalls(needs)
    for line in lines:
        print(f"=== {line}", file=sys.stderr)
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
