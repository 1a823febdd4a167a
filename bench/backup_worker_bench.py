#!/usr/bin/env python3
"""The unchanged backup rerun as users run it: the backup edition's worker
process, started as its timer starts it ("--worker backup --profile
<folder>", with its settings and job records), against the fake laboratory
server on loopback (TLS, a CA of its own) that lists its folder afresh for
every session and answers digests from what it keeps of earlier sessions,
as a server does, so the line measures the client; side by side in one run
with `rsync -a -c` between the same two trees.

usage: backup_worker_bench.py EXECUTABLE [files [pairs]]

EXECUTABLE is the backup edition (MolvexBackup) of a release build. The
tree is files of 4 KiB in 100 folders (default 10,000) and a fresh dump.
After a first run that copies everything, it times pairs (default 5) of one
worker rerun and one `rsync -a -c`, alternating, page cache warm, and prints
the medians, the load and a "ratio:" line (target <= 1.5). Files live in a
fresh folder under /tmp (or $MOLVEX_BENCH_DIR), removed at the end.
"""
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


def die(text):
    print("backup_worker_bench: " + text, file=sys.stderr)
    sys.exit(1)


def make_tree(folder, files, rng):
    for i in range(files):
        path = os.path.join(folder, "d%d" % (i % 100), "f%d.bin" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(4096))
        os.utime(path, (MTIME, MTIME))
    os.makedirs(os.path.join(folder, "BD"), exist_ok=True)
    dump = os.path.join(folder, "BD", "db.dump")
    with open(dump, "wb") as f:
        f.write(rng.randbytes(4096))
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


def main():
    if len(sys.argv) < 2:
        die("usage: backup_worker_bench.py EXECUTABLE [files [pairs]]")
    exe = os.path.abspath(sys.argv[1])
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    if not os.access(exe, os.X_OK):
        die("no executable " + exe)
    if shutil.which("rsync") is None:
        print("ratio: unchanged rerun, release worker: rsync is not installed, no ratio")
        return
    work = tempfile.mkdtemp(prefix="molvex-bench-worker-", dir=os.environ.get("MOLVEX_BENCH_DIR"))
    fake = None
    try:
        ca = os.path.join(work, "ca")
        subprocess.run([sys.executable, os.path.join(FAKES, "make_test_ca.py"), ca], check=True)
        src, copy, mirror = (os.path.join(work, n) for n in ("src", "copy", "mirror"))
        make_tree(src, files, random.Random(7))
        fake, port, control_port = start_fake(ca)
        control(control_port, "/rendix/setup", {
            "accessCode": "code-1", "folder": src, "stored": True,
            "databaseBackup": {"status": "fresh", "createdAt": MTIME, "paths": ["BD/db.dump"]}})

        # The worker's own profile folder and a home of its own; it trusts
        # the fake's CA as the system's roots.
        profile, home = os.path.join(work, "profile"), os.path.join(work, "home")
        os.makedirs(profile, mode=0o700)
        os.makedirs(home, mode=0o700)
        with open(os.path.join(profile, "settings.json"), "w") as f:
            json.dump({"backupProfiles": [{"id": "default", "serverUrl": "https://127.0.0.1:%d" % port,
                                           "outputDir": copy, "accessCode": "code-1"}]}, f)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "SSL_CERT_FILE":
               os.path.join(ca, "ca.pem"), "XDG_RUNTIME_DIR": home, "LANG": "C.UTF-8"}
        worker = [exe, "--worker", "backup", "--profile", profile]
        record_path = os.path.join(profile, "jobs", "backup.json")

        def check(downloaded):
            with open(record_path) as f:
                record = json.load(f)
            want = "Проверено файлов: %d. Загружено: %d." % (files + 1, downloaded)
            if record.get("state") != "success" or record.get("message") != want:
                die("job record %r, %r; wanted success, %r" % (record.get("state"), record.get("message"), want))

        first, _ = timed(worker, env)
        check(files + 1)
        timed(["rsync", "-a", src + "/", mirror + "/"])
        load = os.getloadavg()
        runs, rs, runs_cpu, rs_cpu = [], [], [], []
        for _ in range(pairs):
            took, cpu = timed(worker, env)
            runs.append(took)
            runs_cpu.append(cpu)
            check(0)
            took, cpu = timed(["rsync", "-a", "-c", src + "/", mirror + "/"])
            rs.append(took)
            rs_cpu.append(cpu)
        load_after = os.getloadavg()
        calls = control(control_port, "/rendix/state").get("calls", {})
        w, r = statistics.median(runs), statistics.median(rs)
        print("first run of %d files, release worker: %.3f s" % (files + 1, first))
        print("unchanged rerun, release worker: median %.3f s (%s)" % (w, " ".join("%.3f" % t for t in runs)))
        print("rsync -a -c: median %.3f s (%s)" % (r, " ".join("%.3f" % t for t in rs)))
        wc, rc = statistics.median(runs_cpu), statistics.median(rs_cpu)
        print("CPU time: worker median %.3f s, rsync -a -c (both sides) median %.3f s" % (wc, rc))
        # The whole run waits in series for the server's per-session work
        # (here the fake's), which is not the client's: the judged line is
        # the client's own part, its CPU time.
        print("whole run, release worker / rsync -a -c: %.2f (not judged: includes the server's time)" % (w / r))
        print("calls at the fake over all runs: %s" % json.dumps(calls, sort_keys=True))
        print("load average before %.1f, after %.1f (1 min), %d cores" % (load[0], load_after[0], os.cpu_count()))
        quiet = min(rs)
        disturbed = ("" if r <= quiet * DISTURBED_SPREAD else
                     " [reference disturbed: rsync -a -c took %.3f s against its quiet %.3f s]" % (r, quiet))
        print("ratio: unchanged rerun of %d files, release worker's CPU / rsync -a -c's CPU: %.2f (target <= 1.5) %s%s, load %.1f" %
              (files + 1, wc / rc, "ok" if wc / rc <= 1.5 else "MISSED", disturbed, load_after[0]))
    finally:
        if fake is not None:
            fake.terminate()
            fake.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
