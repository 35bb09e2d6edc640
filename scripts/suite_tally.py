#!/usr/bin/env python3
"""Tells, for each program of a build's test suite, how many of its tests passed and how many
skipped in one CTest run, from what CTest lists (ctest --show-only=json-v1) and what it ran
(ctest --output-junit); fails (exit 1) where that run leaves a test unseen or bad: a test that
failed, one that was not run or is missing from the results, one that skipped without saying
why, and a program of the listing none of whose tests ran.

A test is skipped when its checks did not run, not because its output shows a skip mark. CTest
calls a test skipped wherever GoogleTest's mark is in its output, a failed test's quoted one
too, and keeps no exit code of it: such a test is a failure here unless its output holds no
failure mark and ends as GoogleTest ends a run whose tests all skipped (which exits 0). A test
that passed though its output shows the mark (or one spelt like it) printed it beside checks
that ran: a failure too. A script's unittest run (with -v, each case's verdict printed) all of
whose cases skipped is skipped, with their reasons; one that skipped some is told with them.

    suite_tally.py LISTING RESULTS TITLE [SKIPPED-LOG]

A test's program is the first word of its command, or where that is an interpreter (python3,
bash, sh, cmake) the first file its arguments name: the script it runs. Each line printed starts
with TITLE. SKIPPED-LOG, where given, gets each skipped test's name and its reason.
"""

import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# Commands whose program is the script they are given.
INTERPRETERS = {"python3", "python", "bash", "sh", "cmake"}

# CTest's words for a test whose output matched its SKIP_REGULAR_EXPRESSION.
SKIP_MATCHED = "SKIP_REGULAR_EXPRESSION_MATCHED"
# GoogleTest's line before the reason a test gave for skipping, and the line after it.
SKIP_LINE = re.compile(r"^\S.*:\d+: Skipped$")
SKIPPED_END = "[  SKIPPED ] "
# GoogleTest's skip mark, or one spelt like it, at the start of a line.
SKIP_MARK = re.compile(r"^\[ *SKIPPED *\]", re.M)
# GoogleTest's mark of a failed test, at the start of a line.
FAILURE_MARK = re.compile(r"^\[  FAILED  \]", re.M)
# How GoogleTest ends a run: the count of its skipped tests, then their names.
SKIPPED_COUNT = re.compile(r"^\[  SKIPPED \] (\d+) tests?, listed below:$")
# What unittest prints of a run (with -v, each case's verdict).
CASES_RAN = re.compile(r"^Ran (\d+) tests? in ", re.M)
CASES_SKIPPED = re.compile(r"^OK \(skipped=(\d+)\)$", re.M)
CASE_SKIPPED = re.compile(r"^(.*) \.\.\. skipped (['\"])(.*)\2$", re.M)


class Unusable(Exception):
    """A listing or results file that cannot be read, named for the one who runs the stage."""


def program_of(command):
    """The program a test's command runs (see the module's words)."""
    if not command:
        return "(no command)"
    if os.path.basename(command[0]) in INTERPRETERS:
        for word in command[1:]:
            if os.path.isabs(word) and os.path.isfile(word):
                return word
    return command[0]


def listed(path):
    """{test name: program} of the listing at `path`."""
    try:
        with open(path, encoding="utf-8") as f:
            tests = json.load(f)["tests"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise Unusable(f"{path}: not CTest's listing of a suite ({e})")
    return {t["name"]: program_of(t.get("command", [])) for t in tests}


def skip_reason(output):
    """The reason GoogleTest printed for a skip (the lines between "file:line: Skipped" and
    "[  SKIPPED ]"), or ""."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if SKIP_LINE.match(line):
            reason = []
            for after in lines[i + 1:]:
                if after.startswith(SKIPPED_END):
                    break
                reason.append(after)
            return "\n".join(reason).strip()
    return ""


def ended_as_skipped(output):
    """Whether `output` ends as GoogleTest ends a run all of whose tests skipped: the count of
    the skipped, as many of their names, nothing after, and no failure mark anywhere."""
    if FAILURE_MARK.search(output):
        return False
    lines = output.rstrip("\n").splitlines()
    for i in range(len(lines) - 1, -1, -1):
        count = SKIPPED_COUNT.match(lines[i])
        if count:
            names = lines[i + 1:]
            return int(count.group(1)) == len(names) > 0 and all(n.startswith(SKIPPED_END) for n in names)
    return False


def cases_skipped(output):
    """(cases run, cases skipped, their reasons) of a unittest run's `output`, or None where it
    is none or not one that passed."""
    ran, skipped = CASES_RAN.findall(output), CASES_SKIPPED.findall(output)
    if len(ran) != 1 or len(skipped) != 1:
        return None
    reasons = [f"{m.group(1).split(' ')[0]}: {m.group(3)}" for m in CASE_SKIPPED.finditer(output)]
    return int(ran[0]), int(skipped[0]), reasons


def results(path):
    """{test name: (verdict, words, some skipped)} of CTest's JUnit file at `path`; a verdict is
    "passed", "skipped", "failed" or "not run", its words the reason of a skip or of a run that
    did not happen, or a failed test's output (see the module's words); a passed script whose
    run skipped some of its cases has (cases run, cases skipped, their reasons) in its third,
    any other test None."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as e:
        raise Unusable(f"{path}: not CTest's results of a run ({e})")
    found = {}
    for case in root.iter("testcase"):
        status = case.get("status")
        skipped = case.find("skipped")
        output = case.findtext("system-out") or ""
        name = case.get("name")
        cases = cases_skipped(output) if status == "run" else None
        if status == "run" and SKIP_MARK.search(output):
            found[name] = ("failed", "it passed, though its output shows a skip mark beside the checks it ran:\n" + output, None)
        elif cases and cases[1] >= cases[0]:
            found[name] = ("skipped", "\n".join(cases[2]) if len(cases[2]) == cases[1] else "", None)
        elif status == "run":
            found[name] = ("passed", "", cases if cases and cases[1] else None)
        elif status == "notrun" and skipped is not None and skipped.get("message") == SKIP_MATCHED:
            if ended_as_skipped(output):
                found[name] = ("skipped", skip_reason(output), None)
            else:
                found[name] = ("failed", "its output shows a skip mark, but its run did not end as one whose tests all "
                                         "skipped (a failure, an early exit, or checks that ran):\n" + output, None)
        elif status == "fail":
            found[name] = ("failed", output, None)
        else:
            said = skipped.get("message") if skipped is not None else status
            found[name] = ("not run", said or "", None)
    return found


def tally(tests, ran, title, skipped_log=None):
    """The lines to print and whether the run holds (see the module's words)."""
    per_program = {}
    bad = []
    skips = []
    partly = []
    for name, program in tests.items():
        verdict, reason, some = ran.get(name, ("not run", "missing from the results", None))
        if some:
            cases, skipped, reasons = some
            partly.append(f"{title}: {name} passed, {skipped} of its {cases} cases skipped: " +
                          ("; ".join(reasons) or "(no reason)"))
            skips.append((name, "; ".join(reasons)))
            if len(reasons) != skipped:
                bad.append(f"{title}: {name}: {skipped} of its cases skipped, {len(reasons)} of them saying why")
        counts = per_program.setdefault(program, {"passed": 0, "skipped": 0, "failed": 0, "not run": 0})
        counts[verdict] += 1
        if verdict == "skipped":
            skips.append((name, reason))
            if not reason:
                bad.append(f"{title}: {name} skipped without saying why")
        elif verdict == "failed":
            bad.append(f"{title}: {name} FAILED; its output:\n{reason.rstrip()}" if reason.strip() else
                       f"{title}: {name} FAILED")
        elif verdict == "not run":
            bad.append(f"{title}: {name} was not run ({reason})")
    lines = []
    for program, counts in sorted(per_program.items()):
        line = f"{title}: {program}: {counts['passed']} passed, {counts['skipped']} skipped"
        if counts["failed"] or counts["not run"]:
            line += f", {counts['failed']} FAILED, {counts['not run']} NOT RUN"
        if counts["passed"] + counts["skipped"] + counts["failed"] == 0:
            bad.append(f"{title}: {program}: none of its {sum(counts.values())} tests ran")
        lines.append(line)
    total = {k: sum(c[k] for c in per_program.values()) for k in ("passed", "skipped")}
    lines.extend(sorted(partly))
    lines.append(f"{title}: {len(tests)} tests of {len(per_program)} programs; {total['passed']} of them passed and "
                 f"{total['skipped']} skipped, each naming why")
    if skipped_log:
        with open(skipped_log, "w", encoding="utf-8") as f:
            for name, reason in sorted(skips):
                f.write(f"{name}: {reason or '(no reason)'}\n")
    return lines + bad, not bad and bool(tests)


def main(argv):
    if len(argv) not in (3, 4) or not all(argv):
        sys.stderr.write("usage: suite_tally.py LISTING RESULTS TITLE [SKIPPED-LOG]\n")
        return 2
    try:
        tests = listed(argv[0])
        ran = results(argv[1])
    except Unusable as e:
        sys.stderr.write(f"suite_tally.py: {e}\n")
        return 1
    if not tests:
        sys.stderr.write(f"suite_tally.py: {argv[0]}: CTest lists no test\n")
        return 1
    lines, holds = tally(tests, ran, argv[2], argv[3] if len(argv) == 4 else None)
    print("\n".join(lines))
    return 0 if holds else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
