#!/usr/bin/env python3
"""Prints every test that one ctest run skipped, one line each with why: the CTest tests that did
not run (skipped or disabled), from the run's JUnit record (ctest --output-junit), and each
GoogleTest case that called GTEST_SKIP, with its message, from the results each test program
wrote whole into the results folder (GTEST_OUTPUT=xml:<folder>/; the record keeps only the
first KiB of a passed test's output). A test that failed is no skip. Prints nothing when nothing
was skipped.

Usage: skipped-tests.py <JUnit record> [<ctest's LastTestsFailed.log> [<results folder>]]
"""

import re
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

# GoogleTest's own main, when two processes of a program ran, numbers the second file.
NUMBERED = re.compile(r"^(.+)_\d+$")


def program_of(path, folder, tests):
    """The program that wrote the results file `path`: the test programs' main writes
    <folder>/<program>/<pid>.xml, GoogleTest's own <folder>/<program>[_<n>].xml."""
    if path.parent != folder:
        return path.parent.name
    numbered = NUMBERED.match(path.stem)
    if numbered and path.stem not in tests:
        return numbered.group(1)
    return path.stem


def skip_message(skipped):
    """The message of a <skipped> element: its text without the location line and GoogleTest's
    "Skipped" line."""
    text = skipped.text or skipped.get("message", "")
    lines = [line.strip() for line in text.splitlines()[1:]]
    lines = [line for line in lines if line and line != "Skipped"]
    return "; ".join(lines) or "no reason given"


def result_skips(folder, tests):
    """(program, case, message) of every case a results file of `folder` tells skipped, in the
    order of the files' names and of the cases in each."""
    found = []
    for path in sorted(folder.rglob("*.xml")):
        try:
            root = ElementTree.parse(path).getroot()
        except ElementTree.ParseError:
            continue
        program = program_of(path, folder, tests)
        for case in root.iter("testcase"):
            for skipped in case.findall("skipped"):
                name = f"{case.get('classname', '')}.{case.get('name', '')}"
                found.append((program, name, skip_message(skipped)))
    return found


def skipped(record, failed, folder):
    """(test, why) of each skip of the run: the record's tests in its order, each with the cases
    its program skipped, then skips of programs that are no test of the record."""
    testcases = list(ElementTree.parse(record).getroot().iter("testcase"))
    tests = {testcase.get("name", "") for testcase in testcases}
    by_test = {}
    for program, case, why in result_skips(folder, tests) if folder else []:
        # An end-to-end case is a CTest test of its own; a unit program is one whole.
        test = case if case in tests else program
        by_test.setdefault(test, []).append((case, why))
    found = []
    for testcase in testcases:
        name = testcase.get("name", "")
        cases = by_test.pop(name, [])
        if name in failed:
            continue
        for case, why in cases:
            found.append((name if case == name else f"{name} ({case})", why))
        if cases:
            continue
        if testcase.get("status") == "disabled":
            found.append((name, "disabled"))
        elif testcase.find("skipped") is not None:
            found.append((name, testcase.find("skipped").get("message", "skipped")))
    for program, cases in by_test.items():
        found.extend((f"{program} ({case})", why) for case, why in cases)
    return found


def main():
    if len(sys.argv) not in (2, 3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    record = Path(sys.argv[1])
    if not record.is_file():
        return 0
    failed = set()
    if len(sys.argv) >= 3 and Path(sys.argv[2]).is_file():
        # Lines of "<number>:<name>".
        for line in Path(sys.argv[2]).read_text(errors="replace").splitlines():
            failed.add(line.split(":", 1)[-1])
    folder = Path(sys.argv[3]) if len(sys.argv) == 4 and Path(sys.argv[3]).is_dir() else None
    for name, why in skipped(record, failed, folder):
        print(f"{name}: {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
