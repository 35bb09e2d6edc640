#!/usr/bin/env python3
"""Stops a run before its first build when the disk it will fill lacks room: a build stopped by a
full disk fails at some link an hour in, its message a linker's, and what it filled stays full.

  free_disk.py PATH=GIB[:LEAST] [PATH=GIB[:LEAST] ...]

Each PATH (a folder the run writes; it need not stand yet) holds GIB GiB once the run is done.
What already stands under it (an earlier run's build folders, a warm compiler cache) is room the
run has: it needs only the rest, yet never less than LEAST GiB (default 0), what it writes however
much stands (a rebuild of changed sources, its tests' files). Paths on one file system share its
room, so their needs add up. Exits 1 naming each file system that lacks room, what it has, what
the run still needs there and how much it counted as standing; 0 otherwise, saying the same."""
import os
import stat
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


def standing_bytes(path, device, seen):
    """What the files under `path` (itself followed where it is a link, as the run's writes are)
    take on `device`: their allocated blocks, no link below it followed, no other file system
    entered, each file once (`seen`: the (device, inode) pairs counted). What cannot be read
    counts nothing, which can only make the need larger."""
    try:
        st = os.stat(path)
    except OSError:
        return 0
    if st.st_dev != device or (st.st_dev, st.st_ino) in seen:
        return 0
    seen.add((st.st_dev, st.st_ino))
    total = st.st_blocks * 512
    if not stat.S_ISDIR(st.st_mode):
        return total
    pending = [path]
    while pending:
        try:
            with os.scandir(pending.pop()) as entries:
                for e in entries:
                    try:
                        est = e.stat(follow_symlinks=False)
                    except OSError:
                        continue
                    if est.st_dev != device or (est.st_dev, est.st_ino) in seen:
                        continue
                    seen.add((est.st_dev, est.st_ino))
                    total += est.st_blocks * 512
                    if stat.S_ISDIR(est.st_mode):
                        pending.append(e.path)
        except OSError:
            continue
    return total


def free_bytes(where):
    st = os.statvfs(where)
    return st.f_bavail * st.f_frsize


def shortfalls(needs, free_room=free_bytes):
    """needs: [(path, bytes, least bytes)]. Returns (lines naming each file system whose free room
    (free_room(a folder of it)) is less than what the paths on it still need together, lines
    telling each file system that has it); the first is [] where every one has room."""
    by_device = {}
    for path, amount, least in needs:
        where = standing_part(path)
        device = os.stat(where).st_dev
        entry = by_device.setdefault(device, {"paths": [], "need": 0, "standing": 0, "where": where, "seen": set()})
        standing = standing_bytes(path, device, entry["seen"])
        entry["paths"].append(path)
        entry["standing"] += standing
        entry["need"] += max(amount - standing, least)
    short, enough = [], []
    for entry in by_device.values():
        free = free_room(entry["where"])
        paths = ", ".join(entry["paths"])
        counted = f"{entry['standing'] / GIB:.1f} GiB already standing there counted as written"
        if free < entry["need"]:
            short.append(f"not enough free disk for {paths}: the run needs about {entry['need'] / GIB:.1f} GiB there "
                         f"({counted}) and its file system has {free / GIB:.1f} GiB free; free some room and run "
                         f"it again")
        else:
            enough.append(f"free disk for {paths}: the run needs about {entry['need'] / GIB:.1f} GiB there "
                          f"({counted}) and its file system has {free / GIB:.1f} GiB free")
    return short, enough


def parse(argument):
    path, sep, amounts = argument.rpartition("=")
    whole, colon, least = amounts.partition(":")
    try:
        gib = float(whole)
        least_gib = float(least) if colon else 0.0
    except ValueError:
        gib = least_gib = -1.0
    if not sep or not path or not gib >= 0 or not least_gib >= 0:
        raise ValueError(f"not PATH=GIB[:LEAST]: {argument!r}")
    return path, int(gib * GIB), int(least_gib * GIB)


def main(argv):
    try:
        needs = [parse(a) for a in argv[1:]]
    except ValueError as e:
        print(f"free_disk.py: {e}", file=sys.stderr)
        return 2
    short, enough = shortfalls(needs)
    for line in enough:
        print(f"=== {line}")
    for line in short:
        print(f"=== {line}", file=sys.stderr)
    return 1 if short else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
