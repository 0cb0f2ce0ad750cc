#!/usr/bin/env python3
"""Checks that the folder libraries include each other only downwards.

The order comes from QUILLMOOR_FOLDERS in the top-level CMakeLists.txt (bottom first); no include
of a later folder is allowed (a call upwards is a hook that process/ installs). Every such
include is reported with the file that makes it. Exit status 0 when the graph holds, 1 otherwise.
"""

import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def folders():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"set\(QUILLMOOR_FOLDERS ([^)]*)\)", text)
    if not match:
        sys.exit("check-layers: QUILLMOOR_FOLDERS not found in CMakeLists.txt")
    return match.group(1).split()


def includes(order):
    """(from folder, to folder) -> files making that include, for every pair of folders."""
    listed = subprocess.run(
        ["git", "ls-files", "-co", "--exclude-standard", "--", *order],
        cwd=ROOT, check=True, capture_output=True, text=True).stdout.split()
    pattern = re.compile(r'^\s*#\s*include\s+"(\w+)/[^"]+"', re.M)
    edges = {}
    for name in listed:
        path = ROOT / name
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        source = name.split("/", 1)[0]
        for target in pattern.findall(path.read_text(errors="replace")):
            if target in order and target != source:
                edges.setdefault((source, target), []).append(name)
    return edges


def main():
    order = folders()
    rank = {name: i for i, name in enumerate(order)}
    edges = includes(order)
    failed = False
    for (source, target), files in sorted(edges.items()):
        if rank[target] > rank[source]:
            failed = True
            print(f"{source} includes {target}, which is above it (make it a hook that "
                  f"process/ installs):")
            for name in sorted(set(files)):
                print(f"  {name}")
    if failed:
        return 1
    print("layers hold: " + " < ".join(order) + "; upward: none")
    return 0


if __name__ == "__main__":
    sys.exit(main())
