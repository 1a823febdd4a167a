#!/usr/bin/python3
"""A copy folder on a real FUSE file system that refuses rename flags:
exFAT through exfat-fuse on a loop image, backed up by the release worker.

    release_exfat_copy_test.py <release build folder>

Run as root (for the loop device and the mount) under dbus-run-session, as
release_shared_copy_test.py is; skipped otherwise. The folder's MolvexBackup
runs the worker, its MolvexReleaseProbe saves the profile and reads its
status.

Two runs, the second after files changed on the server: each succeeds
(a fresh dump, no remark), the copy equals the server's files, and nothing
named ".molvex-" stays in the copy folder after a run. A server name that
ends in "." is answered by the probe (exFAT keeps it): it lands at its own
place.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from checks import check, finish  # noqa: E402
from loop_images import LoopImage, missing  # noqa: E402
from release_session import Probe, file_digests, release_env  # noqa: E402
from tls_lab import TLSLab  # noqa: E402

CODE = "0123456789abcdef" * 4
# More than one pack (500 files each), a name ending in a dot, and the
# dump. Even mtimes: exFAT keeps times in 2-second steps.
MTIME = 1700000000


def tree(version):
    files = [{"path": f"f/{i}.txt", "content": f"file {i} v{version if i % 7 == 0 else 1}",
              "mtime": MTIME + (2 * version if i % 7 == 0 else 0)} for i in range(520)]
    files.append({"path": "dots/name.", "content": f"dotted v{version}", "mtime": MTIME + 2 * version})
    files.append({"path": "BD/db.dump", "content": f"dump v{version}", "mtime": MTIME + 2 * version})
    return files


def dump():
    return {"status": "fresh", "createdAt": MTIME, "paths": ["BD/db.dump"]}


def want_files(files):
    return {t["path"]: hashlib.sha256(t["content"].encode()).hexdigest() for t in files}


def own_names(folder):
    return sorted(n for base, dirs, files in os.walk(folder) for n in dirs + files if n.startswith(".molvex-"))


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    why = missing("exfat")
    if why:
        print("skipped: " + why, flush=True)
        return
    build = os.path.abspath(sys.argv[1])
    exe = os.path.join(build, "app", "MolvexBackup")
    probe = os.path.join(build, "app", "MolvexReleaseProbe")
    root = tempfile.mkdtemp(prefix="molvex-release-exfat-copy-")
    os.chmod(root, 0o700)
    server = TLSLab(root, "fake_rendix_sync")
    disk = None
    why = ""
    try:
        disk = LoopImage(root, "exfat", "exfat", 64)
        why = disk.open()
        if why:
            print("skipped: " + why, flush=True)
            return
        env = release_env(root, server.ca)
        origin = f"https://127.0.0.1:{server.port}"
        copy = os.path.join(disk.point, "copy")
        storage = os.path.join(root, "Storage")
        call = Probe(probe, storage, env)
        form = dict(call("GetSettings").get("value") or {})
        form["backupProfiles"] = [{"id": "", "serverUrl": origin, "outputDir": copy, "accessCode": CODE}]
        saved = (call("SaveSettings", form).get("value") or {}).get("backupProfiles")
        check(saved and len(saved) == 1, f"a profile with its copy folder on exFAT is saved ({saved})")
        pid = saved[0]["id"] if saved else ""

        for version, copied in ((1, 522), (2, 77)):
            files = tree(version)
            server.post("/rendix/setup", {"accessCode": CODE, "tree": files, "databaseBackup": dump()})
            run = subprocess.run([exe, "--worker", "backup-" + pid, "--profile", storage], env=env,
                                 capture_output=True, text=True, timeout=300)
            st = Probe(probe, storage, env)("GetBackupProfileStatus", pid).get("value") or {}
            check(run.returncode == 0 and st.get("state") == "success"
                  and f"Загружено: {copied}." in st.get("message", ""),
                  f"run {version} succeeds with {copied} files copied ({run.returncode}, {run.stderr.strip()}, {st})")
            check(file_digests(copy) == want_files(files), f"run {version}: the copy is the server's")
            check(own_names(copy) == [], f"run {version}: nothing named .molvex- is left ({own_names(copy)})")
        check(os.path.isfile(os.path.join(copy, "dots", "name.")), "the dotted name is kept at its own place")
    finally:
        if disk:
            disk.close()
        server.close()
        if why:
            shutil.rmtree(root, ignore_errors=True)
    finish(root)


if __name__ == "__main__":
    main()
