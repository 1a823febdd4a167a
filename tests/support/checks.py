"""The checks of the script tests: each prints one line and a failed one is
counted; finish() ends the script with the count (exit 1), keeping its
scratch folder for a look, or removes that folder."""

import shutil
import sys

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def finish(root=None):
    if failures:
        print(f"{len(failures)} check(s) failed" + (f"; kept {root}" if root else ""), flush=True)
        sys.exit(1)
    if root:
        shutil.rmtree(root, ignore_errors=True)
