#!/usr/bin/env python3
"""Prints every test that one ctest run skipped, one line each with why, from the run's JUnit
record (ctest --output-junit): the CTest tests that did not run (skipped or disabled) and, inside
the ones that ran, each GoogleTest case that called GTEST_SKIP, with its message. A test that
failed is no skip. Prints nothing when nothing was skipped.

Usage: skipped-tests.py <JUnit record> [<ctest's LastTestsFailed.log>]
"""

import re
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

GTEST_RUN = re.compile(r"^\[ RUN      \] (\S+)")
GTEST_SKIP_AT = re.compile(r"^.*:\d+: Skipped$")
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(")


def gtest_skips(output):
    """(case, message) of each GoogleTest case of `output` that skipped itself."""
    found = []
    case = None
    message = None
    for line in output.splitlines():
        run = GTEST_RUN.match(line)
        if run:
            case, message = run.group(1), None
        elif case is not None and message is None and GTEST_SKIP_AT.match(line):
            message = []
        elif GTEST_SKIPPED.match(line) and GTEST_SKIPPED.match(line).group(1) == case:
            found.append((case, "; ".join(message or []) or "no reason given"))
            case, message = None, None
        elif message is not None:
            message.append(line.strip())
    return found


def skipped(record, failed):
    """(test, why) of each skip of the run, in the record's order."""
    found = []
    for testcase in ElementTree.parse(record).getroot().iter("testcase"):
        name = testcase.get("name", "")
        if name in failed:
            continue
        output = testcase.findtext("system-out") or ""
        cases = gtest_skips(output)
        for case, why in cases:
            found.append((name if case == name else f"{name} ({case})", why))
        if cases:
            continue
        if testcase.get("status") == "disabled":
            found.append((name, "disabled"))
        elif testcase.find("skipped") is not None:
            found.append((name, testcase.find("skipped").get("message", "skipped")))
    return found


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    record = Path(sys.argv[1])
    if not record.is_file():
        return 0
    failed = set()
    if len(sys.argv) == 3 and Path(sys.argv[2]).is_file():
        # Lines of "<number>:<name>".
        for line in Path(sys.argv[2]).read_text(errors="replace").splitlines():
            failed.add(line.split(":", 1)[-1])
    for name, why in skipped(record, failed):
        print(f"{name}: {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
