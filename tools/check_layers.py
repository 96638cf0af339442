#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

The layers, lowest first. A file may include its own folder's headers and
those of any lower layer; folders of the same rank stay apart.
"""
import pathlib
import re
import sys

RANK = {
    "base": 0,
    "dispatch": 1,
    "descriptors": 1,
    "file": 1,
    "capture": 2,
    "dsp": 2,
    "transcript": 2,
    "sink": 3,
    "session": 4,
    "app": 5,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    wrong = []
    for folder, rank in RANK.items():
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cc", ".h"):
                continue
            for target in INCLUDE.findall(path.read_text()):
                top = target.split("/", 1)[0]
                if top == folder or top not in RANK:
                    continue
                if RANK[top] >= rank:
                    wrong.append(f"{path.relative_to(root)}: includes {target}")
    for line in wrong:
        print(line)
    print(f"{len(wrong)} upward includes")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
