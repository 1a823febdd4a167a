#!/usr/bin/env python3
"""The include rule over the agent's five packages.

Each case puts one include into a probe file of a package (the package's
folder swapped for a scratch one in a copy of the build's manifest) and runs
the real checker: an include across the layers or into a package's detail/
must fail, the allowed ones must pass. The packages' own folders must pass
as they are.

usage: include_rule_test.py MANIFEST SOURCE_ROOT
"""

import json
import os
import subprocess
import sys
import tempfile

CASES = [
    # package, include, allowed
    ("pelorin_wire", "pelorin/session/session.h", False),
    ("pelorin_wire", "pelorin/bridge/bridge.h", False),
    ("pelorin_wire", "pelorin/fgis/receipts.h", False),
    ("pelorin_wire", "pelorin/desktop/desktop.h", False),
    ("pelorin_session", "pelorin/wire/message.h", True),
    ("pelorin_session", "pelorin/fgis/receipts.h", False),
    ("pelorin_session", "pelorin/bridge/bridge.h", False),
    ("pelorin_bridge", "pelorin/session/job.h", True),
    ("pelorin_bridge", "pelorin/fgis/job_table.h", False),
    ("pelorin_bridge", "pelorin/desktop/desktop.h", False),
    ("pelorin_fgis", "pelorin/session/job.h", True),
    ("pelorin_fgis", "pelorin/bridge/bridge.h", False),
    ("pelorin_fgis", "pelorin/bridge/detail/commands.h", False),
    ("pelorin_fgis", "pelorin/desktop/settings.h", False),
    ("pelorin_desktop", "pelorin/session/job.h", True),
    ("pelorin_desktop", "pelorin/fgis/job_table.h", True),
    ("pelorin_desktop", "pelorin/bridge/bridge.h", False),
    ("pelorin_desktop", "pelorin/bridge/detail/commands.h", False),
    ("pelorin_desktop", "pelorin/bridge/detail/admission.h", False),
    ("pelorin_desktop", "pelorin/bridge/detail/messages.h", False),
    ("pelorin_desktop", "pelorin/bridge/detail/ws_server.h", False),
]


def check(checker, manifest, package, root, scratch):
    stamp = os.path.join(scratch, "stamp")
    run = subprocess.run([sys.executable, checker, manifest, package, root, stamp],
                         capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def main(argv):
    manifest_path, root = argv[1], argv[2]
    checker = os.path.join(root, "cmake", "check_includes.py")
    with open(manifest_path, encoding="utf-8") as f:
        packages = json.load(f)
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for name in sorted({c[0] for c in CASES}):
            code, out = check(checker, manifest_path, name, root, scratch)
            if code != 0:
                failures.append(f"{name} as it is: exit {code}\n{out}")
        for i, (name, include, allowed) in enumerate(CASES):
            folder = os.path.join(scratch, f"case{i}")
            os.makedirs(folder)
            with open(os.path.join(folder, "probe.cpp"), "w", encoding="utf-8") as f:
                f.write(f'#include "{include}"\n')
            probe = [dict(p, dir=folder) if p["name"] == name else p for p in packages]
            if not any(p["name"] == name for p in probe):
                failures.append(f"{name}: not in the manifest")
                continue
            probe_manifest = os.path.join(folder, "manifest.json")
            with open(probe_manifest, "w", encoding="utf-8") as f:
                json.dump(probe, f)
            code, out = check(checker, probe_manifest, name, root, folder)
            if allowed and code != 0:
                failures.append(f"{name} including {include} should pass: exit {code}\n{out}")
            if not allowed and (code != 1 or "probe.cpp:1: error:" not in out):
                failures.append(f"{name} including {include} should fail: exit {code}\n{out}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
