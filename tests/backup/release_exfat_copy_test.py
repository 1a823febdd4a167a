#!/usr/bin/python3
"""A copy folder on a real FUSE file system that refuses rename flags
(exFAT through exfat-fuse on a loop image), and on ext4, backed up by the
release worker.

    release_exfat_copy_test.py <release build folder> <rename faults preload>

Run as root (for the loop devices and the mounts) under dbus-run-session,
as release_shared_copy_test.py is; skipped otherwise. The folder's
MolvexBackup runs the worker, its MolvexReleaseProbe saves the profiles and
reads their status; the preload (molvex_rename_faults.so) kills the worker
or fails a rename on cue.

Two runs, the second after files changed on the server: each succeeds
(a fresh dump, no remark), the copy equals the server's files, and nothing
named ".molvex-" stays in the copy folder after a run. A server name that
ends in "." is answered by the probe (exFAT keeps it): it lands at its own
place.

On a nearly full disk (exFAT, then ext4) a run killed at a commit rename
leaves its pack ZIP and stage, holding more room than is free; a run at
once after it succeeds, the copy is the server's and nothing of the killed
run is left. On exFAT, a run whose undo fails keeps its stage with the old
files: two later runs leave it, a run that finds no room names it, and once
its old files are taken the next run removes it.
"""

import glob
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
# The nearly full disks: 300 files of 50 000 bytes, 150 of them changed
# for the killed run, in one pack.
BULK, SIZE, CHANGED = 300, 50000, 150


def tree(version):
    files = [{"path": f"f/{i}.txt", "content": f"file {i} v{version if i % 7 == 0 else 1}",
              "mtime": MTIME + (2 * version if i % 7 == 0 else 0)} for i in range(520)]
    files.append({"path": "dots/name.", "content": f"dotted v{version}", "mtime": MTIME + 2 * version})
    return files


def with_dump(files, version):
    return files + [{"path": "BD/db.dump", "content": f"dump v{version}", "mtime": MTIME + 2 * version}]


def dump():
    return {"status": "fresh", "createdAt": MTIME, "paths": ["BD/db.dump"]}


def content(t):
    return t["fill"].encode() * t["size"] if "fill" in t else t["content"].encode()


def want_files(files):
    return {t["path"]: hashlib.sha256(content(t)).hexdigest() for t in files}


def own_names(folder):
    return sorted(n for base, dirs, files in os.walk(folder) for n in dirs + files if n.startswith(".molvex-"))


def copied_files(folder):
    """The copy's files, a kept stage's left out."""
    return {p: d for p, d in file_digests(folder).items() if not p.startswith(".molvex-")}


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bfree * st.f_frsize


def fill_to(folder, path, room):
    """Writes path until about room bytes stay free in folder's file system."""
    chunk = b"\0" * (1 << 20)
    with open(path, "ab") as f:
        while free_bytes(folder) - len(chunk) > room:
            f.write(chunk)
            f.flush()
            os.fsync(f.fileno())
        f.write(b"\0" * max(0, free_bytes(folder) - room))
        os.fsync(f.fileno())


def change(files, indices, letter):
    for i in indices:
        files[i] = dict(files[i], fill=letter, mtime=files[i]["mtime"] + 2)


class Copies:
    """The worker runs of the saved profiles, against the one fake server."""

    def __init__(self, exe, probe, storage, env, server, preload):
        self.exe, self.probe, self.storage, self.env = exe, probe, storage, env
        self.server, self.preload = server, preload
        self.version = 0

    def setup(self, files):
        self.version += 1
        self.server.post("/rendix/setup", {"accessCode": CODE, "tree": with_dump(files, self.version),
                                           "databaseBackup": dump(), "stored": True})
        return with_dump(files, self.version)

    def run(self, pid, renames=""):
        env = dict(self.env)
        if renames:
            env.update(LD_PRELOAD=self.preload, MOLVEX_TEST_RENAMES=renames)
        run = subprocess.run([self.exe, "--worker", "backup-" + pid, "--profile", self.storage], env=env,
                             capture_output=True, text=True, timeout=300)
        st = Probe(self.probe, self.storage, self.env)("GetBackupProfileStatus", pid).get("value") or {}
        return run, st


def plain_runs(copies, pid, copy):
    for version, copied in ((1, 522), (2, 77)):
        files = copies.setup(tree(version))
        run, st = copies.run(pid)
        check(run.returncode == 0 and st.get("state") == "success"
              and f"Загружено: {copied}." in st.get("message", ""),
              f"run {version} succeeds with {copied} files copied ({run.returncode}, {run.stderr.strip()}, {st})")
        check(file_digests(copy) == want_files(files), f"run {version}: the copy is the server's")
        check(own_names(copy) == [], f"run {version}: nothing named .molvex- is left ({own_names(copy)})")
    check(os.path.isfile(os.path.join(copy, "dots", "name.")), "the dotted name is kept at its own place")


def killed_run(copies, pid, disk, copy, files):
    """A run killed at its second commit rename on a nearly full disk, then
    a run at once."""
    kind = disk.kind
    copies.setup(files)
    run, st = copies.run(pid)
    check(run.returncode == 0 and st.get("state") == "success", f"{kind}: the first run succeeds ({st})")
    # A run installing the changed files needs room for their pack ZIP and
    # their new content, and on exFAT (no hard links) for copies of the
    # old; a little more than that is left free.
    need = (3 if kind == "exfat" else 2) * CHANGED * SIZE
    fill_to(disk.point, os.path.join(disk.point, "filler"), need * 14 // 10)
    change(files, range(CHANGED), "b")
    served = copies.setup(files)
    run, st = copies.run(pid, "1.bin@1=kill")
    left = own_names(copy)
    room = free_bytes(disk.point)
    check(run.returncode == -9 and left and room < need,
          f"{kind}: the run killed at a commit rename leaves {left} and {room} bytes free of the {need} "
          f"a run needs ({run.returncode}, {run.stderr.strip()[-300:]})")
    run, st = copies.run(pid)
    check(run.returncode == 0 and st.get("state") == "success",
          f"{kind}: a run at once after the kill succeeds ({run.returncode}, {run.stderr.strip()[-300:]}, {st})")
    check(file_digests(copy) == want_files(served), f"{kind}: the copy is the server's")
    check(own_names(copy) == [], f"{kind}: nothing of the killed run is left ({own_names(copy)})")
    return files


def kept_stage(copies, pid, disk, copy, files):
    """A run whose undo fails keeps its stage until its old files are
    taken; a run short of room names it."""
    # The installed f/0.bin gets a new time at once, so that the undo puts
    # the old one back; that rename fails, as does the commit of f/1.bin.
    change(files, range(10), "c")
    copies.setup(files)
    run, st = copies.run(pid, "0.bin@1=touch,1.bin@1=EIO,0.bin@2=EIO")
    left = own_names(copy)
    stage = left[0] if len(left) == 1 else ""
    check(st.get("state") == "error" and stage and f"прежние файлы оставлены в {stage}" in st.get("message", ""),
          f"a failed undo names the stage it keeps ({left}, {st})")
    marked = os.path.join(copy, stage)
    check(os.path.isfile(os.path.join(marked, "RESTORE.txt")) and os.path.isfile(os.path.join(marked, "0.old")),
          f"the kept stage holds its mark and the old files ({sorted(os.listdir(marked)) if stage else []})")
    for n in (1, 2):
        run, st = copies.run(pid)
        check(run.returncode == 0 and st.get("state") == "success", f"later run {n} succeeds ({st})")
        check(own_names(copy) == [stage], f"later run {n} leaves the kept stage ({own_names(copy)})")
        check(copied_files(copy) == want_files(with_dump(files, copies.version)),
              f"later run {n}: the copy is the server's")
    filler = os.path.join(disk.point, "filler-2")
    fill_to(disk.point, filler, 1 << 20)
    change(files, range(100), "d")
    copies.setup(files)
    run, st = copies.run(pid)
    message = st.get("message", "")
    check(st.get("state") == "error" and f'"{marked}"' in message and "Место на диске копии занимают" in message,
          f"a run short of room names the kept stage ({st})")
    os.remove(filler)
    for old in glob.glob(os.path.join(marked, "*.old")):
        os.remove(old)
    run, st = copies.run(pid)
    check(run.returncode == 0 and st.get("state") == "success", f"with the old files taken a run succeeds ({st})")
    check(own_names(copy) == [], f"and the stage is gone ({own_names(copy)})")
    check(copied_files(copy) == want_files(with_dump(files, copies.version)), "and the copy is the server's")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    why = missing("exfat") or missing("ext4")
    if why:
        print("skipped: " + why, flush=True)
        return
    build = os.path.abspath(sys.argv[1])
    exe = os.path.join(build, "app", "MolvexBackup")
    probe = os.path.join(build, "app", "MolvexReleaseProbe")
    root = tempfile.mkdtemp(prefix="molvex-release-exfat-copy-")
    os.chmod(root, 0o700)
    server = TLSLab(root, "fake_rendix_sync")
    disks = []
    why = ""
    try:
        for name, kind in (("exfat", "exfat"), ("exfat-full", "exfat"), ("ext4-full", "ext4")):
            disks.append(LoopImage(root, name, kind, 64))
            why = disks[-1].open()
            if why:
                print("skipped: " + why, flush=True)
                return
        env = release_env(root, server.ca)
        origin = f"https://127.0.0.1:{server.port}"
        copies_at = [os.path.join(d.point, "copy") for d in disks]
        storage = os.path.join(root, "Storage")
        call = Probe(probe, storage, env)
        form = dict(call("GetSettings").get("value") or {})
        form["backupProfiles"] = [{"id": "", "serverUrl": origin, "outputDir": c, "accessCode": CODE}
                                  for c in copies_at]
        saved = (call("SaveSettings", form).get("value") or {}).get("backupProfiles") or []
        pids = {p["outputDir"]: p["id"] for p in saved}
        check(sorted(pids) == sorted(copies_at), f"a profile for each copy folder is saved ({saved})")
        copies = Copies(exe, probe, storage, env, server, os.path.abspath(sys.argv[2]))

        plain_runs(copies, pids.get(copies_at[0], ""), copies_at[0])
        files = [{"path": f"f/{i}.bin", "fill": "a", "size": SIZE, "mtime": MTIME} for i in range(BULK)]
        served = killed_run(copies, pids.get(copies_at[1], ""), disks[1], copies_at[1], list(files))
        killed_run(copies, pids.get(copies_at[2], ""), disks[2], copies_at[2], list(files))
        kept_stage(copies, pids.get(copies_at[1], ""), disks[1], copies_at[1], served)
    finally:
        for disk in disks:
            disk.close()
        server.close()
        if why:
            shutil.rmtree(root, ignore_errors=True)
    finish(root)


if __name__ == "__main__":
    main()
