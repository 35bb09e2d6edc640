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
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_path_symbols  # noqa: E402

CLOCK_WATCHDOGS = {"alarm", "ualarm", "setitimer"}


def is_test_source(rel):
    return not rel.startswith("../") and "tests" in rel.split("/")[:-1]


def called_watchdogs(objects):
    """{object: the clock watchdogs it calls}."""
    found = {}
    for obj, symbols in check_path_symbols.undefined_symbols(objects).items():
        if symbols & CLOCK_WATCHDOGS:
            found[obj] = symbols & CLOCK_WATCHDOGS
    return found


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    a = ap.parse_args(argv)
    root = os.path.realpath(a.root)
    objects = check_path_symbols.objects_of(a.build, root, keep=is_test_source)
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
