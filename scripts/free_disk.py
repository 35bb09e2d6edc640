#!/usr/bin/env python3
"""Stops a run before its first build when the disk it will fill lacks room: a build stopped by a
full disk fails at some link an hour in, its message a linker's, and what it filled stays full.

  free_disk.py [--standing=FOLDER ...] [--compiler-cache=PATH=GIB[:LEAST]] PATH=GIB[:LEAST] ...

Each PATH (a folder the run writes; it need not stand yet) holds GIB GiB once the run is done.
What already stands there that the run rewrites (an earlier run's build folders, a warm compiler
cache) is room the run has: it needs only the rest, yet never less than LEAST GiB (default 0),
what it writes however much stands (a rebuild of changed sources, its tests' files). What stands
is what the run's removal or rewrite would free: a file's allocated blocks, never its length, and
only where every name of it is counted. Under a PATH that holds --standing folders only those
count (the run's own build folders, not another configuration's beside them); a PATH that holds
none counts whole. The compiler cache's need is asked only where the cache will be written:
ccache is found and neither CCACHE_DISABLE nor CCACHE_READONLY is set to a true value. Paths on
one file system share its room, so their needs add up. Exits 1 naming each file system that lacks
room, what it has, what the run still needs there and how much it counted as standing; 0
otherwise, saying the same; 2 on arguments it cannot read."""
import os
import shutil
import stat
import subprocess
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


def walk_standing(path, device, seen, linked, owner=None):
    """What the files under `path` (itself followed where it is a link, as the run's writes are)
    take on `device`: their allocated blocks, no link below it followed, no other file system
    entered, each file once (`seen`: the (device, inode) pairs counted). A file of more than one
    name is left in `linked` ({(device, inode): [names, names found, bytes, owner]}) to be counted
    once every counted folder was walked: only where all its names were found there. What cannot
    be read counts nothing, which can only make the need larger."""
    def count(st):
        key = (st.st_dev, st.st_ino)
        if not stat.S_ISDIR(st.st_mode) and st.st_nlink > 1:
            entry = linked.setdefault(key, [st.st_nlink, 0, st.st_blocks * 512, owner])
            entry[1] += 1
            seen.add(key)
            return 0
        if key in seen:
            return 0
        seen.add(key)
        return st.st_blocks * 512

    try:
        st = os.stat(path)
    except OSError:
        return 0
    if st.st_dev != device or (stat.S_ISDIR(st.st_mode) and (st.st_dev, st.st_ino) in seen):
        return 0
    total = count(st)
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
                    if est.st_dev != device:
                        continue
                    if stat.S_ISDIR(est.st_mode):
                        if (est.st_dev, est.st_ino) in seen:
                            continue
                        pending.append(e.path)
                    total += count(est)
        except OSError:
            continue
    return total


def whole_links(linked):
    """{owner: bytes} of the files of several names in `linked` whose every name was found."""
    got = {}
    for names, found, size, owner in linked.values():
        if found >= names:
            got[owner] = got.get(owner, 0) + size
    return got


def standing_bytes(path, device, seen):
    """What stands under `path` on `device` (walk_standing), its files of several names counted
    where every name lies under it."""
    linked = {}
    return walk_standing(path, device, seen, linked) + sum(whole_links(linked).values())


def free_bytes(where):
    st = os.statvfs(where)
    return st.f_bavail * st.f_frsize


CACHE_WORDS = ("; or move the compiler cache to a file system with room (set CCACHE_DIR to a folder there) "
               "or switch it off (CCACHE_DISABLE=1)")


def inside(folder, path):
    """Whether `folder` is `path` or lies below it, by their absolute spellings."""
    folder, path = os.path.abspath(folder), os.path.abspath(path)
    return folder == path or folder.startswith(path.rstrip(os.sep) + os.sep)


def standing_of(needs, standing=()):
    """needs: [(path, bytes, least bytes)]; standing: the folders whose files count as standing
    under the paths that hold them (a path that holds none counts whole). Returns, for each need
    in order, (its file system's device, the folder of it that stands, the bytes standing there
    that the run's removal or rewrite would free), a file of several names counted once, and
    only where all its names lie in what is counted on that file system."""
    seen, linked, walked, where = {}, {}, [], []
    for index, (path, _, _) in enumerate(needs):
        at = standing_part(path)
        device = os.stat(at).st_dev
        counted = [f for f in standing if inside(f, path)] or [path]
        device_seen, device_linked = seen.setdefault(device, set()), linked.setdefault(device, {})
        walked.append(sum(walk_standing(f, device, device_seen, device_linked, index) for f in counted))
        where.append((device, at))
    for links in linked.values():
        for index, size in whole_links(links).items():
            walked[index] += size
    return [(device, at, n) for (device, at), n in zip(where, walked)]


def shortfalls(needs, free_room=free_bytes, standing=(), cache=None):
    """needs, standing: as standing_of's; cache: the path among needs that is the compiler
    cache's, whose shortfall tells how to move it. Returns (lines naming each file system whose
    free room (free_room(a folder of it)) is less than what the paths on it still need together,
    lines telling each file system that has it); the first is [] where every one has room."""
    by_device = {}
    for (path, amount, least), (device, at, standing_here) in zip(needs, standing_of(needs, standing)):
        entry = by_device.setdefault(device, {"paths": [], "need": 0, "standing": 0, "where": at})
        entry["paths"].append(path)
        entry["standing"] += standing_here
        entry["need"] += max(amount - standing_here, least)
    short, enough = [], []
    for entry in by_device.values():
        free = free_room(entry["where"])
        paths = ", ".join(entry["paths"])
        counted = f"{entry['standing'] / GIB:.1f} GiB already standing there counted as written"
        if free < entry["need"]:
            words = (f"not enough free disk for {paths}: the run needs about {entry['need'] / GIB:.1f} GiB there "
                     f"({counted}) and its file system has {free / GIB:.1f} GiB free; free some room and run "
                     f"it again")
            if cache is not None and cache in entry["paths"]:
                words += CACHE_WORDS
            short.append(words)
        else:
            enough.append(f"free disk for {paths}: the run needs about {entry['need'] / GIB:.1f} GiB there "
                          f"({counted}) and its file system has {free / GIB:.1f} GiB free")
    return short, enough


def cache_unwritten(environ):
    """Why the compiler cache will not be written in this run, or None where it will: no ccache
    for the build to use, or its disable or read_only setting true. Those are asked of ccache
    itself (`ccache -k`), which reads them as it will for the build, from CCACHE_DISABLE and
    CCACHE_READONLY, their CCACHE_NO forms and its configuration files; a ccache that cannot tell
    them is judged by those two variables as ccache takes them (set to anything but 0, false,
    disable or no, empty included)."""
    program = shutil.which("ccache", path=environ.get("PATH", os.defpath))
    if program is None:
        return "no ccache program is found"
    for key, name in (("disable", "CCACHE_DISABLE"), ("read_only", "CCACHE_READONLY")):
        value = environ.get(name)
        said = f" ({name}={value})" if value is not None else ""
        try:
            got = subprocess.run([program, "-k", key], env=dict(environ), capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL, timeout=120)
            answer = got.stdout.strip() if got.returncode == 0 else None
        except (OSError, subprocess.SubprocessError):
            answer = None
        if answer == "true":
            return f"its {key} setting is true{said}"
        if answer is None and value is not None and value.lower() not in ("0", "false", "disable", "no"):
            return f"{name}={value}"
    return None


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


def main(argv, environ=os.environ):
    needs, standing, cache = [], [], None
    try:
        for a in argv[1:]:
            if a.startswith("--standing="):
                folder = a[len("--standing="):]
                if not folder:
                    raise ValueError(f"an empty --standing folder: {a!r}")
                standing.append(folder)
            elif a.startswith("--compiler-cache="):
                cache = parse(a[len("--compiler-cache="):])
            else:
                needs.append(parse(a))
        outside = [f for f in standing if not any(inside(f, path) for path, _, _ in needs)]
        if outside:
            raise ValueError(f"a --standing folder under no PATH: {outside[0]!r}")
    except ValueError as e:
        print(f"free_disk.py: {e}", file=sys.stderr)
        return 2
    if cache is not None:
        why = cache_unwritten(environ)
        if why is None:
            needs.append(cache)
        else:
            print(f"=== no room asked for the compiler cache at {cache[0]}: it will not be written ({why})")
    short, enough = shortfalls(needs, standing=standing, cache=cache[0] if cache else None)
    for line in enough:
        print(f"=== {line}")
    for line in short:
        print(f"=== {line}", file=sys.stderr)
    return 1 if short else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
