#!/usr/bin/env python3
"""A recording stand-in for the system's code-signing tool.

Each call appends its arguments (one JSON array a line) to "log" in the
folder named by MOLVEX_TEST_CODESIGN_DIR and exits with the number in that
folder's "exit" file (0 when there is none).
"""
import json
import os
import sys


def main():
    folder = os.environ.get("MOLVEX_TEST_CODESIGN_DIR", "")
    if not folder:
        return 2
    with open(os.path.join(folder, "log"), "a") as f:
        f.write(json.dumps(sys.argv[1:]) + "\n")
    try:
        with open(os.path.join(folder, "exit")) as f:
            return int(f.read().strip() or "0")
    except FileNotFoundError:
        return 0


if __name__ == "__main__":
    sys.exit(main())
