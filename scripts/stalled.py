#!/usr/bin/env python3
"""stalled.py STOP EVERY COMMAND [ARG...]: runs COMMAND as a stalled machine runs it.

COMMAND runs in a process group of its own; after every EVERY seconds that it ran, the whole
group (the command and every process it started: the compile monitor, its compile processes)
is paused with SIGSTOP for STOP seconds, then continued. An overloaded machine pauses a
program the same way, at any instruction: a test that fails here counts the time the machine
took from it. Exits with the command's status (128 + the signal for a command a signal ended);
SIGINT and SIGTERM are passed on to the group, which is continued first so that it can end.
Not for programs that trace their children with ptrace: a group stop swallows the signals
their tracer injects.
"""

import os
import signal
import subprocess
import sys
import time


def usage():
    sys.stderr.write("usage: stalled.py STOP_SECONDS EVERY_SECONDS COMMAND [ARG...]\n")
    return 2


def seconds(text):
    value = float(text)
    if not value > 0 or value != value or value == float("inf"):
        raise ValueError(text)
    return value


def main(argv):
    if len(argv) < 4:
        return usage()
    try:
        stop, every = seconds(argv[1]), seconds(argv[2])
    except ValueError:
        return usage()
    try:
        child = subprocess.Popen(argv[3:], start_new_session=True)
    except OSError as e:
        sys.stderr.write(f"stalled.py: cannot run {argv[3]}: {e.strerror}\n")
        return 127
    group = child.pid

    def signal_group(sig):
        try:
            os.killpg(group, sig)
        except ProcessLookupError:
            pass  # the group is gone: nothing to pause or continue

    def pass_on(signum, _frame):
        signal_group(signal.SIGCONT)
        signal_group(signum)

    signal.signal(signal.SIGINT, pass_on)
    signal.signal(signal.SIGTERM, pass_on)

    while True:
        # Runs for EVERY seconds, or until it ends (wait, not poll: no sleep outlives it).
        try:
            status = child.wait(timeout=every)
            break
        except subprocess.TimeoutExpired:
            pass
        signal_group(signal.SIGSTOP)
        time.sleep(stop)
        signal_group(signal.SIGCONT)
    # Processes the command left in its group are continued, never left stopped.
    signal_group(signal.SIGCONT)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
