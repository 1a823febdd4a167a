#!/usr/bin/python3
"""Power cuts after the start-up sweep of a killed pull's stages, on ext4
without a journal (a loop image), with the release archive edition's
worker and the fake laboratory server.

    release_pull_power_cut_test.py <release build folder>

Run as root under dbus-run-session, as the other release tests are;
skipped without root, a loop device or e2fsprogs.

A pull killed in the middle of a large page leaves its import stages (the
disk nearly full of them), and the disk holds them (sync). The next start
removes them and pulls again, page by page, so that the new packages take
the room the stages held. At the last acknowledgement of each page the
server holds the call and the test copies the disk image: the disk as a
power cut there leaves it. Each copy is repaired by e2fsck and mounted:
every package acknowledged by then must be there whole, its record and its
own file. From the last copy a pull runs again and succeeds.

Without the removal made durable before the room is reused, the disk keeps
the removed stages' inodes owning the new packages' blocks; e2fsck then
shares those blocks out, packages lose their records or hold another's
file, and every later pull fails reading the archive.
"""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "fakes"))
from checks import check, finish  # noqa: E402
from loop_images import LoopImage, missing, repair  # noqa: E402
from release_session import release_env, wait_for  # noqa: E402
from tls_lab import TLSLab  # noqa: E402
import fake_archive_sync  # noqa: E402

CODE = "code-1"
PACKAGES = 100
SIZE = 250_000  # 60 stages and 100 packages: the 40 MiB disk is reused
KILLED_AT = 61
PAGE = 10


def packages():
    return [{"id": i, "version": 1, "number": f"П-{i}/2026", "size": SIZE + i} for i in range(1, PACKAGES + 1)]


def packages_folder(profile):
    found = glob.glob(os.path.join(profile, "archive", "*", "packages"))
    return found[0] if found else ""


def whole_packages(profile):
    """The source ids of the packages whose record reads and whose ZIP holds
    the server's file, and what is wrong with the others."""
    by_id = {p["id"]: p for p in packages()}
    whole, broken = set(), []
    folder = packages_folder(profile)
    for name in sorted(os.listdir(folder)) if folder else []:
        if name.startswith("."):
            continue
        try:
            with open(os.path.join(folder, name, "entry.json"), encoding="utf-8") as f:
                json.load(f)
            with zipfile.ZipFile(os.path.join(folder, name, "package.zip")) as z:
                source = json.loads(z.read("manifest.json"))["sourceId"]
                if z.read("protocol.pdf") != fake_archive_sync.file_content(by_id[source]):
                    raise ValueError(f"another file than package {source}'s")
            whole.add(source)
        except (OSError, ValueError, KeyError, zipfile.BadZipFile) as e:
            broken.append(f"{name[:12]}…: {e}")
    return whole, broken


class Scenario:
    """One disk, the killed pull and the pull cut after its sweep, by the
    command pull(profile) gives."""

    def __init__(self, root, server, env, exe, name):
        self.root, self.server, self.env, self.exe, self.name = root, server, env, exe, name
        self.disk = LoopImage(root, name, "ext4-nojournal", 40)
        self.copy = None
        self.running = None

    def close(self):
        if self.running and self.running.poll() is None:
            self.running.kill()
            self.running.wait()
        for d in (self.copy, self.disk):
            if d:
                d.close()

    def start(self, args, **kw):
        self.running = subprocess.Popen(args, env=self.env, **kw)
        return self.running

    def run(self, pull):
        """The checks of one scenario; "" or why it was skipped."""
        why = self.disk.open()
        if why:
            return why
        server, name = self.server, self.name
        origin = f"https://127.0.0.1:{server.port}"
        profile = os.path.join(self.disk.point, "profile")
        os.makedirs(profile, 0o700)
        with open(os.path.join(profile, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"archiveEnabled": True, "archiveServer": origin, "archiveAccessCode": CODE}, f)
        worker = [self.exe, "--worker", "archive", "--profile", profile]

        # The killed pull: every package of one page staged before the kill.
        server.post("/archive/setup", {"accessCode": CODE, "pageSize": PACKAGES, "packages": packages(),
                                       "faults": [{"action": "download", "id": KILLED_AT, "hold": True}]})
        killed = self.start(worker, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        held = wait_for(lambda: server.get("/archive/state")["held"] == 1, 120)
        killed.send_signal(signal.SIGKILL)
        killed.wait()
        server.post("/archive/release", {})
        stages = [n for n in os.listdir(packages_folder(profile) or self.root) if n.startswith(".import-")]
        check(held and len(stages) == KILLED_AT - 1,
              f"{name}: the killed pull left its {KILLED_AT - 1} stages ({len(stages)})")
        subprocess.run(["sync"], check=True)

        # The next pull, cut at the last acknowledgement of every page.
        token = server.get("/archive/state")["token"]
        holds = [{"action": "ack", "nth": n, "hold": True} for n in range(PAGE, PACKAGES + 1, PAGE)]
        server.post("/archive/setup", {"accessCode": CODE, "pageSize": PAGE, "packages": packages(),
                                       "token": token, "faults": holds})
        running = self.start(pull(profile), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        cut_image = os.path.join(self.root, name + "-cut.img")
        lost = []
        for n, hold in enumerate(holds, 1):
            if not wait_for(lambda: server.get("/archive/state")["held"] == n or running.poll() is not None, 120):
                break
            if running.poll() is not None:
                break
            acknowledged = {a[0] for a in server.get("/archive/state")["acks"]} | {hold["nth"]}
            self.disk.cut(cut_image)
            server.post("/archive/release", {})
            repair(cut_image)
            self.copy = LoopImage(self.root, name + "-cut", "ext4-nojournal", 40, image=cut_image)
            why = self.copy.open()
            whole, broken = whole_packages(os.path.join(self.copy.point, "profile")) if not why else (set(), [why])
            self.copy.close()
            not_whole = sorted(acknowledged - whole)
            if not_whole or broken:
                lost.append(f"cut {n}: acknowledged and not whole {not_whole[:8]}, broken {broken[:2]}")
        out, err = running.communicate(timeout=120)
        check(running.returncode == 0 and '"error"' not in out and server.get("/archive/state")["held"] == len(holds),
              f"{name}: the pull ran to its end through {len(holds)} cuts "
              f"({running.returncode}, {(out + err).strip()[-300:]})")
        check(not lost, f"{name}: after every cut and e2fsck each acknowledged package is whole" +
              "".join("\n     " + x for x in lost))

        # A pull from the disk as the last cut left it.
        self.disk.close()
        why = self.copy.open()
        check(not why, f"{name}: the last cut mounts ({why})")
        if why:
            return ""
        server.post("/archive/setup", {"accessCode": CODE, "pageSize": PAGE, "packages": packages(), "token": token})
        cut_profile = os.path.join(self.copy.point, "profile")
        again = subprocess.run([self.exe, "--worker", "archive", "--profile", cut_profile], env=self.env,
                               capture_output=True, text=True, timeout=300)
        with open(os.path.join(cut_profile, "jobs", "archive.json"), encoding="utf-8") as f:
            record = json.load(f)
        check(again.returncode == 0 and record.get("state") == "success",
              f"{name}: the next pull succeeds ({again.returncode}, {again.stderr.strip()[-300:]}, "
              f"{record.get('message')})")
        return ""


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    why = missing("ext4-nojournal")
    if why:
        print("skipped: " + why, flush=True)
        return
    build = os.path.abspath(sys.argv[1])
    exe = os.path.join(build, "app", "MolvexArchive")
    probe = os.path.join(build, "app", "MolvexReleaseProbe")
    root = tempfile.mkdtemp(prefix="molvex-release-pull-cut-")
    os.chmod(root, 0o700)
    server = TLSLab(root, "fake_archive_sync")
    env = release_env(root, server.ca)
    pulls = (
        # The worker's start removes the stages before its pull.
        ("worker", lambda profile: [exe, "--worker", "archive", "--profile", profile]),
        # The window's sync: the pull's own sweep, under the job lock.
        ("window sync", lambda profile: [probe, "archive", profile, "SyncArchive"]),
    )
    try:
        for name, pull in pulls:
            scenario = Scenario(root, server, env, exe, name.replace(" ", "-"))
            try:
                why = scenario.run(pull)
            finally:
                scenario.close()
            if why:
                print("skipped: " + why, flush=True)
                shutil.rmtree(root, ignore_errors=True)
                return
    finally:
        server.close()
    finish(root)


if __name__ == "__main__":
    main()
