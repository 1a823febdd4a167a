#!/usr/bin/python3
"""A storage folder whose file system refuses locks, with the release
backup edition: a FUSE mount over the folder that serves its own files and
answers every lock with ENOLCK.

    release_storage_without_locks_test.py <release build folder> <molvex_nolock_fs>

Run as root under dbus-run-session, as the other release tests are;
skipped without root, /dev/fuse or the helper (built where libfuse-dev is
installed). The folder's MolvexBackup runs the worker, its
MolvexReleaseProbe reads the status and runs the profile as the window does.

A run is killed on an ordinary disk while it copies, leaving its record
"running"; then the mount comes over the storage folder. The status no
longer shows a run: it shows, as every later start does, by hand or
scheduled, that the storage folder's file system refuses locks, naming the
folder, and the record says so too. Nothing reaches the server.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from checks import check, finish  # noqa: E402
from release_session import Probe, release_env, wait_for  # noqa: E402
from tls_lab import TLSLab  # noqa: E402

CODE = "0123456789abcdef" * 4


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    helper = os.path.abspath(sys.argv[2])
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse") or not os.access(helper, os.X_OK):
        print("skipped: needs root, /dev/fuse and " + helper, flush=True)
        return
    build = os.path.abspath(sys.argv[1])
    exe = os.path.join(build, "app", "MolvexBackup")
    probe = os.path.join(build, "app", "MolvexReleaseProbe")
    root = tempfile.mkdtemp(prefix="molvex-release-nolock-storage-")
    os.chmod(root, 0o700)
    server = TLSLab(root, "fake_rendix_sync")
    mount = None
    storage = os.path.join(root, "Storage")
    try:
        env = release_env(root, server.ca)
        origin = f"https://127.0.0.1:{server.port}"
        call = Probe(probe, storage, env)
        form = dict(call("GetSettings").get("value") or {})
        form["backupProfiles"] = [{"id": "", "serverUrl": origin, "outputDir": os.path.join(root, "copy"),
                                   "accessCode": CODE}]
        saved = (call("SaveSettings", form).get("value") or {}).get("backupProfiles")
        check(saved and len(saved) == 1, f"a profile is saved ({saved})")
        pid = saved[0]["id"] if saved else ""
        module = "backup-" + pid
        record = os.path.join(storage, "jobs", module + ".json")
        tree = [{"path": f"f/{i}.txt", "content": f"file {i}", "mtime": 1700000000} for i in range(3)]

        # The run killed while it copies leaves "running" with its lock free.
        server.post("/rendix/setup", {"accessCode": CODE, "tree": tree, "databaseBackup": None,
                                      "faults": [{"action": "getFiles", "delay": 60}]})
        killed = subprocess.Popen([exe, "--worker", module, "--profile", storage], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        running = wait_for(lambda: server.get("/rendix/state")["calls"].get("getFiles", 0) == 1)
        killed.send_signal(signal.SIGKILL)
        killed.wait()
        check(running and read_json(record).get("state") == "running", "the killed run left its record running")

        mount = subprocess.Popen([helper, storage], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if check(wait_for(lambda: os.path.ismount(storage), 20), "the storage folder is on the mount"):
            refused(server, exe, probe, env, storage, pid, tree)
    finally:
        if mount:
            subprocess.run(["umount", storage], capture_output=True)
            try:
                mount.wait(timeout=20)
            except subprocess.TimeoutExpired:
                mount.kill()
                mount.wait()
        server.close()
    finish(root)


def refused(server, exe, probe, env, storage, pid, tree):
    """The checks on the mount."""
    module = "backup-" + pid
    record = os.path.join(storage, "jobs", module + ".json")
    server.post("/rendix/setup", {"accessCode": CODE, "tree": tree, "databaseBackup": None})
    calls = server.get("/rendix/state")["calls"]
    why = (f'файловая система хранилища приложения "{storage}" не поддерживает блокировки файлов, без которых '
           f"нельзя запускать задания и сохранять настройки")

    shown = Probe(probe, storage, env)("GetBackupProfileStatus", pid).get("value") or {}
    check(shown.get("state") == "error" and shown.get("message") == why,
          f"the page's status of the killed run says why no run can go there ({shown})")

    worker = subprocess.run([exe, "--worker", module, "--profile", storage], env=env, capture_output=True,
                            text=True, timeout=120)
    check(worker.returncode == 1 and why in worker.stderr,
          f"a scheduled run fails with the reason ({worker.returncode}, {worker.stderr.strip()})")
    written = read_json(record)
    check(written.get("state") == "error" and written.get("message") == why and "runId" not in written,
          f"the record says so ({written})")
    window = Probe(probe, storage, env)("RunBackupProfile", pid, {})
    check(window.get("error") == why, f"a run from the window fails the same ({window})")
    shown = Probe(probe, storage, env)("GetBackupProfileStatus", pid).get("value") or {}
    check(shown.get("state") == "error" and shown.get("message") == why, f"and so does the status ({shown})")
    check(server.get("/rendix/state")["calls"] == calls, "nothing reached the server")


if __name__ == "__main__":
    main()
