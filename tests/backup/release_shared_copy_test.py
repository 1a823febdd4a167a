#!/usr/bin/python3
"""Two storage folders whose profiles copy one server into one copy folder,
run at once by two release workers, seen from outside.

    release_shared_copy_test.py <release build folder>

Run under dbus-run-session: the profiles keep their codes in the session's
Secret Service (gnome-keyring, started here). The folder's MolvexBackup runs
the workers ("--worker backup-<id> --profile <storage folder>"), its
MolvexReleaseProbe saves the profiles and reads their status.

While the first worker's first pack is held, the second fails with
"копирование в этот каталог уже запущено" and sends nothing; the first
succeeds with a copy equal to the server's; the second, run again, succeeds
and copies nothing.
"""

import hashlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from checks import check, finish  # noqa: E402
from release_session import Probe, file_digests, release_env, wait_for  # noqa: E402
from tls_lab import TLSLab  # noqa: E402

CODE = "0123456789abcdef" * 4
BUSY = "копирование в этот каталог уже запущено"
TREE = [{"path": f"f/{i}.txt", "content": f"file {i}"} for i in range(600)]


def copy_equals_tree(folder):
    """Whether the copy folder holds exactly the server's files."""
    want = {t["path"]: hashlib.sha256(t["content"].encode()).hexdigest() for t in TREE}
    return file_digests(folder) == want


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    build = os.path.abspath(sys.argv[1])
    exe = os.path.join(build, "app", "MolvexBackup")
    probe = os.path.join(build, "app", "MolvexReleaseProbe")
    root = tempfile.mkdtemp(prefix="molvex-release-shared-copy-")
    os.chmod(root, 0o700)
    server = TLSLab(root, "fake_rendix_sync")
    try:
        env = release_env(root, server.ca)
        origin = f"https://127.0.0.1:{server.port}"
        copies = os.path.join(root, "copies")
        profiles = []
        for name in ("StorageA", "StorageB"):
            storage = os.path.join(root, name)
            call = Probe(probe, storage, env)
            form = dict(call("GetSettings").get("value") or {})
            form["backupProfiles"] = [{"id": "", "serverUrl": origin, "outputDir": copies, "accessCode": CODE}]
            saved = (call("SaveSettings", form).get("value") or {}).get("backupProfiles")
            check(saved and len(saved) == 1, f"{name}: a profile with the shared copy folder is saved ({saved})")
            profiles.append((storage, saved[0]["id"] if saved else ""))

        def worker(storage, pid):
            return [exe, "--worker", "backup-" + pid, "--profile", storage]

        def status(storage, pid):
            return Probe(probe, storage, env)("GetBackupProfileStatus", pid).get("value") or {}

        # The first pack is held until the second worker has ended, so
        # that the first worker is in the middle of its run all along.
        server.post("/rendix/setup", {"accessCode": CODE, "tree": TREE,
                                      "faults": [{"action": "getFiles", "nth": 1, "hold": True}]})
        first = subprocess.Popen(worker(*profiles[0]), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True)
        wait_for(lambda: server.get("/rendix/state").get("held", 0) >= 1 or first.poll() is not None, 120)
        before = server.get("/rendix/state")
        check(before.get("held") == 1, f"the first worker is copying ({before.get('calls')}, {first.poll()})")
        second = subprocess.run(worker(*profiles[1]), env=env, capture_output=True, text=True, timeout=120)
        after = server.get("/rendix/state")
        check(second.returncode != 0 and BUSY in second.stderr + second.stdout,
              f"the second worker fails with the busy text ({second.returncode}, {second.stderr.strip()})")
        check(after.get("held") == 1 and first.poll() is None,
              f"while the first is still held ({after.get('held')}, {first.poll()})")
        check(after.get("calls") == before.get("calls"), f"and sends nothing ({before.get('calls')} -> {after.get('calls')})")
        st = status(*profiles[1])
        check(st.get("state") == "error" and BUSY in st.get("message", ""), f"its status says so ({st})")

        server.post("/rendix/release", {})
        _, err = first.communicate(timeout=120)
        check(first.returncode == 0, f"the first worker succeeds ({first.returncode}, {err.strip()})")
        st = status(*profiles[0])
        # A warning: the fake reports no database dump.
        check(st.get("state") in ("success", "warning") and "Загружено: 600." in st.get("message", ""),
              f"its status is success with every file copied ({st})")
        check(copy_equals_tree(copies), "and the copy is the server's")

        server.post("/rendix/setup", {"accessCode": CODE, "tree": TREE})
        again = subprocess.run(worker(*profiles[1]), env=env, capture_output=True, text=True, timeout=120)
        st = status(*profiles[1])
        check(again.returncode == 0 and st.get("state") in ("success", "warning")
              and "Загружено: 0." in st.get("message", ""),
              f"the second worker, run again, succeeds ({again.returncode}, {st})")
        check(server.get("/rendix/state").get("calls", {}).get("getFiles", 0) == 0,
              "and copies nothing")
        check(copy_equals_tree(copies), "the copy is still the server's")
    finally:
        server.close()
    finish(root)


if __name__ == "__main__":
    main()
