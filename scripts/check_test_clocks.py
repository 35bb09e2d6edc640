#!/usr/bin/env python3
"""No test is decided by a wall-clock watchdog: every object of a test source (a source in a
`tests` folder of the tree) is read for the process timers it calls, by its undefined symbols
(`nm -u`), and none may call one: alarm, ualarm or setitimer end a wait after a time of the
clock, so a loaded machine that takes longer fails the test. A test whose wait may never end
looks at what it waits for instead (jx_test::answer_in_child ends a child that waits on a pipe),
or leaves a wait that never ends to CTest's timeout. However the call is spelled, the object
names the function. A process timer the product itself keeps (its deadline timer) is the
product's, outside the tests.

    check_test_clocks.py <build-dir> [--root DIR]

The build directory's compile_commands.json names the objects; each must have been built.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys

CLOCK_WATCHDOGS = {"alarm", "ualarm", "setitimer"}


def test_objects(build, root):
    """(source under the tree, object path) of every compiled test source."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    found = []
    for e in commands:
        src = os.path.relpath(os.path.realpath(os.path.join(e["directory"], e["file"])), root).replace(os.sep, "/")
        if src.startswith("../") or "tests" not in src.split("/")[:-1]:
            continue
        obj = e.get("output")
        if obj is None:
            args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
            obj = args[args.index("-o") + 1]
        found.append((src, os.path.normpath(os.path.join(e["directory"], obj))))
    return found


def called_watchdogs(objects):
    """{object: the clock watchdogs it calls}."""
    found = {}
    for at in range(0, len(objects), 200):
        batch = objects[at:at + 200]
        r = subprocess.run(["nm", "-u", "-A"] + batch, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"nm failed: {r.stderr.strip()}")
        for line in r.stdout.splitlines():
            obj, sep, rest = line.partition(": ")
            if not sep:
                continue
            symbol = rest.strip()
            if symbol.startswith("U "):
                symbol = symbol[2:].strip()
            symbol = symbol.split("@")[0]
            if symbol in CLOCK_WATCHDOGS:
                found.setdefault(obj, set()).add(symbol)
    return found


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    a = ap.parse_args(argv)
    root = os.path.realpath(a.root)
    objects = test_objects(a.build, root)
    missing = [o for _, o in objects if not os.path.exists(o)]
    if missing:
        print(f"{len(missing)} test objects are not built, such as {missing[0]}: build first", file=sys.stderr)
        return 2
    if not objects:
        print(f"no test objects in {a.build}/compile_commands.json", file=sys.stderr)
        return 2
    calls = called_watchdogs([o for _, o in objects])
    failures = sorted(f"{src}: calls {', '.join(sorted(calls[o]))}, a wall-clock watchdog" for src, o in objects if o in calls)
    for f in failures:
        print(f)
    if failures:
        print(f"{len(failures)} test sources end a wait by the clock: look at what the wait is for instead, "
              "or leave a wait that never ends to the test's timeout", file=sys.stderr)
        return 1
    print(f"{len(objects)} test objects call no wall-clock watchdog")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
