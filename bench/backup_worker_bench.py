#!/usr/bin/env python3
"""The unchanged backup rerun as users run it: the backup edition's worker
process, started as its timer starts it ("--worker backup --profile
<folder>", with its settings and job records), against the fake laboratory
server on loopback (TLS, a CA of its own) that lists its folder afresh for
every session and answers digests from what it keeps of earlier sessions,
as a server does, so the line measures the client; side by side in one run
with `rsync -a -c` between the same two trees.

usage: backup_worker_bench.py EXECUTABLE [files ...]

EXECUTABLE is the backup edition (MolvexBackup) of a release build. Each
tree is files of 4 KiB in 100 folders (default 10,000 of them) and a fresh
dump. After a first run that copies everything (above 20,000 files the copy
is made by `cp -a` instead, which leaves it just as a run would), it times
rounds of one worker rerun and one `rsync -a -c`, alternating, page cache
warm, and prints per tree a "ratio:" line of the medians of their CPU time
(user and system; rsync's of both its sides), target <= 1.5. The whole
run's wall time waits for the server's per-session work, which is not the
client's, and is shown only beside.

Each line says what its figure is made of: the SHA-256 floor (the copy's
bytes at this machine's SHA-256 speed, which rsync does not pay: it
compares cheaper checksums), and the part that does not grow with the
tree (a rerun of a tree of two files, the worker's start, TLS and session,
against rsync's). rsync's CPU rounds are its disturbance test: a median
this much above its quickest round marks the line, and bench/run.sh then
runs the round again. Files live in a fresh folder under /tmp (or
$MOLVEX_BENCH_DIR), removed at the end.
"""
import hashlib
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

# As bench/timing.h: a reference whose median round took this much longer
# than its quickest was slowed by something else on the machine.
DISTURBED_SPREAD = 1.3
FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fakes")
MTIME = 1700000000
FILE_BYTES = 4096
# Above this many files the copy is made by cp -a, not by a first run.
FIRST_RUN_MAX = 20000


def die(text):
    print("backup_worker_bench: " + text, file=sys.stderr)
    sys.exit(1)


def make_tree(folder, files, rng):
    for i in range(files):
        path = os.path.join(folder, "d%d" % (i % 100), "f%d.bin" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(FILE_BYTES))
        os.utime(path, (MTIME, MTIME))
    os.makedirs(os.path.join(folder, "BD"), exist_ok=True)
    dump = os.path.join(folder, "BD", "db.dump")
    with open(dump, "wb") as f:
        f.write(rng.randbytes(FILE_BYTES))
    os.utime(dump, (MTIME, MTIME))


def start_fake(ca):
    proc = subprocess.Popen([sys.executable, os.path.join(FAKES, "fake_service.py"), "--role", "lab", "--extension",
                             "fake_rendix_sync", "--cert", os.path.join(ca, "server.pem"), "--key",
                             os.path.join(ca, "server.key")], stdout=subprocess.PIPE, text=True)
    words = proc.stdout.readline().split()
    if len(words) != 3 or words[0] != "PORTS":
        die("the fake did not start")
    return proc, int(words[1]), int(words[2])


def control(port, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                 data=None if body is None else json.dumps(body).encode(),
                                 method="GET" if body is None else "POST")
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read() or b"{}")


def timed(argv, env=None):
    """Wall time, and the CPU time of the process and everything it waited for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    took = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        die("%s failed (%d): %s" % (argv[0], done.returncode, done.stderr.strip()[-400:]))
    return took, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def sha256_speed():
    """Bytes a second one core hashes here, through the same library as the worker (OpenSSL)."""
    data = random.Random(3).randbytes(64 << 20)
    best = min(timeit(lambda: hashlib.sha256(data).digest()) for _ in range(3))
    return len(data) / best


def timeit(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


class Tree:
    """One source tree served by the fake, the worker's copy of it and rsync's mirror."""

    def __init__(self, work, name, files, fake_control, port, ca):
        self.files = files
        self.src, self.copy, self.mirror, self.profile = (os.path.join(work, name + "-" + n)
                                                          for n in ("src", "copy", "mirror", "profile"))
        make_tree(self.src, files, random.Random(7))
        control(fake_control, "/rendix/setup", {
            "accessCode": "code-1", "folder": self.src, "stored": True,
            "databaseBackup": {"status": "fresh", "createdAt": MTIME, "paths": ["BD/db.dump"]}})
        home, tmp = os.path.join(work, "home"), os.path.join(work, "tmp")
        os.makedirs(home, mode=0o700, exist_ok=True)
        os.makedirs(tmp, mode=0o700, exist_ok=True)
        os.makedirs(self.profile, mode=0o700)
        with open(os.path.join(self.profile, "settings.json"), "w") as f:
            json.dump({"backupProfiles": [{"id": "default", "serverUrl": "https://127.0.0.1:%d" % port,
                                           "outputDir": self.copy, "accessCode": "code-1"}]}, f)
        # A home and a temporary folder of its own, so that what other
        # programs left in /tmp (whose leftovers the worker sweeps at every
        # start) does not weigh on it; it trusts the fake's CA as the
        # system's roots.
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TMPDIR": tmp, "SSL_CERT_FILE":
                    os.path.join(ca, "ca.pem"), "XDG_RUNTIME_DIR": home, "LANG": "C.UTF-8"}
        self.worker = [EXE, "--worker", "backup", "--profile", self.profile]
        self.rsync = ["rsync", "-a", "-c", self.src + "/", self.mirror + "/"]

    def check(self, downloaded):
        with open(os.path.join(self.profile, "jobs", "backup.json")) as f:
            record = json.load(f)
        want = "Проверено файлов: %d. Загружено: %d." % (self.files + 1, downloaded)
        if record.get("state") != "success" or record.get("message") != want:
            die("job record %r, %r; wanted success, %r" % (record.get("state"), record.get("message"), want))

    def prepare(self):
        """The copy and the mirror made; the time of the first run, or None where cp -a made the copy."""
        first = None
        if self.files <= FIRST_RUN_MAX:
            first, _ = timed(self.worker, self.env)
            self.check(self.files + 1)
        else:
            subprocess.run(["cp", "-a", self.src, self.copy], check=True)
        subprocess.run(["rsync", "-a", self.src + "/", self.mirror + "/"], check=True)
        # A round of each untimed: the page cache warm, the fake's digests known.
        timed(self.worker, self.env)
        self.check(0)
        timed(self.rsync)
        return first

    def rounds(self, pairs):
        """Wall and CPU times of the worker's reruns and rsync's, alternating."""
        worker, rsync = [], []
        for _ in range(pairs):
            worker.append(timed(self.worker, self.env))
            self.check(0)
            rsync.append(timed(self.rsync))
        return worker, rsync


def median(rounds, i):
    return statistics.median(r[i] for r in rounds)


def pairs_for(files):
    # Small trees are cheap and noisy: more rounds; large ones fewer.
    return max(5, min(15, 150000 // max(1, files)))


def main():
    global EXE
    if len(sys.argv) < 2:
        die("usage: backup_worker_bench.py EXECUTABLE [files ...]")
    EXE = os.path.abspath(sys.argv[1])
    sizes = [int(a) for a in sys.argv[2:]] or [10000]
    if not os.access(EXE, os.X_OK):
        die("no executable " + EXE)
    if shutil.which("rsync") is None:
        print("ratio: unchanged rerun, release worker: rsync is not installed, no ratio")
        return
    work = tempfile.mkdtemp(prefix="molvex-bench-worker-", dir=os.environ.get("MOLVEX_BENCH_DIR"))
    fake = None
    try:
        ca = os.path.join(work, "ca")
        subprocess.run([sys.executable, os.path.join(FAKES, "make_test_ca.py"), ca], check=True)
        fake, port, control_port = start_fake(ca)
        speed = sha256_speed()
        print("SHA-256 on one core: %.0f MB/s" % (speed / 1e6))

        # The part of a rerun that does not grow with the tree.
        tiny = Tree(work, "tiny", 1, control_port, port, ca)
        tiny.prepare()
        tiny_worker, tiny_rsync = tiny.rounds(15)
        fixed_w, fixed_r = median(tiny_worker, 1), median(tiny_rsync, 1)
        print("rerun of 2 files (start, TLS and session): worker CPU %.3f s, rsync -a -c %.3f s" % (fixed_w, fixed_r))

        for files in sizes:
            tree = Tree(work, "t%d" % files, files, control_port, port, ca)
            first = tree.prepare()
            load = os.getloadavg()[0]
            worker, rsync = tree.rounds(pairs_for(files))
            load_after = os.getloadavg()[0]
            n = files + 1
            if first is not None:
                print("first run of %d files, release worker: %.3f s" % (n, first))
            else:
                print("%d files: the copy made by cp -a (a first run is timed up to %d files)" % (n, FIRST_RUN_MAX))
            w, r = median(worker, 0), median(rsync, 0)
            wc, rc = median(worker, 1), median(rsync, 1)
            print("unchanged rerun of %d files, release worker: wall %.3f s, CPU %.3f s (rounds %s)" %
                  (n, w, wc, " ".join("%.3f" % c for _, c in worker)))
            print("rsync -a -c of %d files: wall %.3f s, CPU %.3f s (rounds %s)" %
                  (n, r, rc, " ".join("%.3f" % c for _, c in rsync)))
            # The whole run waits in series for the server's per-session
            # work (here the fake's), which is not the client's: the judged
            # line is the client's own part, its CPU time.
            print("whole run of %d files, release worker / rsync -a -c: %.2f (not judged: includes the server's "
                  "time)" % (n, w / r))
            print("load average over the rounds of %d files: %.1f -> %.1f (1 min), %d cores" %
                  (n, load, load_after, os.cpu_count()))
            copy_bytes = n * FILE_BYTES
            floor = copy_bytes / speed
            per_file_w = (wc - fixed_w) / (n - 2) * 1e6
            per_file_r = (rc - fixed_r) / (n - 2) * 1e6
            made_of = ("[SHA-256 floor: the copy's %.1f MB at %.0f MB/s cost %.3f s of the worker's %.3f s; "
                       "start and session %.3f s, rsync's %.3f s; each further file %.1f us, rsync's %.1f us]" %
                       (copy_bytes / 1e6, speed / 1e6, floor, wc, fixed_w, fixed_r, per_file_w, per_file_r))
            rounds = [c for _, c in rsync]
            quiet = min(rounds)
            disturbed = ("" if rc <= quiet * DISTURBED_SPREAD else
                         " [reference disturbed: rsync -a -c's CPU %.3f s against its quickest %.3f s]" % (rc, quiet))
            print("ratio: unchanged rerun of %d files, release worker's CPU / rsync -a -c's CPU: %.2f (target <= 1.5) "
                  "%s%s" % (n, wc / rc, made_of, disturbed))
            calls = control(control_port, "/rendix/state").get("calls", {})
            print("calls at the fake over the runs of %d files: %s" % (n, json.dumps(calls, sort_keys=True)))
            for folder in (tree.src, tree.copy, tree.mirror):
                shutil.rmtree(folder, ignore_errors=True)
    finally:
        if fake is not None:
            fake.terminate()
            fake.wait()
        shutil.rmtree(work, ignore_errors=True)


EXE = ""

if __name__ == "__main__":
    main()
