#!/usr/bin/env python3
"""The archive pull as users run it: the release worker process that the
timer starts ("MolvexArchive --worker archive --profile <folder>": the
worker's start, its settings, device seed and job records, the pull into the
default archive folder), against the fake laboratory server of tests/fakes
(over TLS with a CA of its own, checking the access code and the device
binding of every request), side by side in one run with what a user would
run instead for the same packages: curl over one connection, then
sha256sum, cp -r and sync.

Rows: 2,000 packages of 4 KiB (target <= 3) and 200 of 1 MiB (target
<= 1.5); median of five paired rounds, each round with a fresh profile (an
empty archive, the device bound anew); the load average is shown with each
row. Lines beginning "ratio:" carry a ratio and its target.

usage: archivepull_worker_bench.py EXE [N KIB]   (both rows without N KIB)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKES = os.path.join(REPO, "tests", "fakes")
ENDPOINT = "/api/laboratory/protocols/archivesync"
ROUNDS = 5


def die(text):
    print("archivepull_worker_bench: " + text, file=sys.stderr)
    sys.exit(1)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Fake:
    def __init__(self, work):
        ca = os.path.join(work, "ca")
        subprocess.run([sys.executable, os.path.join(FAKES, "make_test_ca.py"), ca], check=True,
                       stdout=subprocess.DEVNULL)
        system = os.environ.get("SSL_CERT_FILE") or "/etc/ssl/certs/ca-certificates.crt"
        self.roots = os.path.join(work, "roots.pem")
        with open(self.roots, "wb") as out:
            for src in (system, os.path.join(ca, "ca.pem")):
                with open(src, "rb") as f:
                    out.write(f.read() + b"\n")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(FAKES, "fake_service.py"), "--role", "lab", "--cert",
             os.path.join(ca, "server.pem"), "--key", os.path.join(ca, "server.key"), "--extension",
             "fake_archive_sync"], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 3 or line[0] != "PORTS":
            die("the fake did not start")
        self.port, self.control_port = int(line[1]), int(line[2])
        self.server = "https://127.0.0.1:%d" % self.port

    def control(self, path, value=None):
        data = None if value is None else json.dumps(value).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path), data=data,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.loads(r.read() or b"null")

    def setup(self, n, kib):
        packages = [{"id": i, "version": 1, "number": "П-%d/2026" % i, "size": kib << 10} for i in range(1, n + 1)]
        self.control("/archive/setup", {"accessCode": "code-1", "pageSize": 100, "packages": packages})

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def time_worker(fake, exe, work, n, kib, env):
    fake.setup(n, kib)
    profile = os.path.join(work, "profile")
    shutil.rmtree(profile, ignore_errors=True)
    os.mkdir(profile, 0o700)
    with open(os.path.join(profile, "settings.json"), "w") as f:
        json.dump({"archiveEnabled": True, "archiveServer": fake.server, "archiveAccessCode": "code-1"}, f)
    start = time.monotonic()
    r = subprocess.run([exe, "--worker", "archive", "--profile", profile], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    t = time.monotonic() - start
    if r.returncode != 0:
        die("worker exited %d: %s" % (r.returncode, r.stderr[-2000:]))
    with open(os.path.join(profile, "jobs", "archive.json")) as f:
        record = json.load(f)
    want = "Принято новых комплектов: %d." % n
    if record.get("state") != "success" or want not in record.get("message", ""):
        die("worker record: %s" % json.dumps(record, ensure_ascii=False)[:2000])
    if len(fake.control("/archive/state")["acks"]) != n:
        die("the fake did not see every acknowledgement")
    shutil.rmtree(profile)
    return t


def time_tools(fake, work, n, env):
    got, copy, config = os.path.join(work, "curl"), os.path.join(work, "copy"), os.path.join(work, "dl.curl")
    for d in (got, copy):
        shutil.rmtree(d, ignore_errors=True)
    os.mkdir(got)
    files = []
    with open(config, "w") as out:
        for i in range(1, n + 1):
            if i > 1:
                out.write("next\n")
            files.append(os.path.join(got, "%d.zip" % i))
            body = json.dumps({"action": "download", "id": i, "version": 1}, separators=(",", ":"))
            out.write('url = "%s%s"\ncacert = "%s"\nfail\nsilent\n' % (fake.server, ENDPOINT, fake.roots))
            out.write('header = "Content-Type: application/json"\nheader = "Access-Code: code-1"\n')
            out.write('header = "X-MV-Archive-Device-Token: %s"\n' % ("0" * 64))
            out.write("data-binary = %s\noutput = \"%s\"\n" % (json.dumps(body), files[-1]))
    start = time.monotonic()
    subprocess.run(["curl", "-K", config], check=True, env=env)
    subprocess.run(["sha256sum"] + files, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cp", "-r", got, copy], check=True)
    subprocess.run(["sync"], check=True)
    t = time.monotonic() - start
    for f in files:
        if not os.path.isfile(f) or os.path.getsize(f) == 0:
            die("curl did not fetch " + f)
    shutil.rmtree(got)
    shutil.rmtree(copy)
    return t


def rounds_text(ts):
    return "%.3f s (rounds %s)" % (statistics.median(ts), " ".join("%.3f" % t for t in ts))


def bench_row(fake, exe, work, n, kib, env):
    workers, tools, loads = [], [], [load()]
    for _ in range(ROUNDS):
        workers.append(time_worker(fake, exe, work, n, kib, env))
        # The tools' token is not the device's: they run with the binding
        # taken off (the fake binds again at the worker's next heartbeat).
        fake.setup(n, kib)
        tools.append(time_tools(fake, work, n, env))
        loads.append(load())
    print("release worker pull (%d packages of %d KiB over TLS): %s" % (n, kib, rounds_text(workers)))
    print("curl over one connection + sha256sum + cp -r + sync: %s" % rounds_text(tools))
    ratio = statistics.median(workers) / statistics.median(tools)
    target = 1.5 if kib >= 1024 else 3
    print("ratio: release worker pull of %d packages of %d KiB / curl + sha256sum + cp + sync: %.2f (target <= %g) "
          "%s (load %s)" % (n, kib, ratio, target, "ok" if ratio <= target else "MISSED", " -> ".join(loads[::ROUNDS])))
    sys.stdout.flush()


def main():
    if len(sys.argv) not in (2, 4):
        die("usage: archivepull_worker_bench.py EXE [N KIB]")
    exe = os.path.abspath(sys.argv[1])
    if not os.access(exe, os.X_OK):
        die("no executable " + exe)
    rows = [(2000, 4), (200, 1024)]
    if len(sys.argv) == 4:
        rows = [(int(sys.argv[2]), int(sys.argv[3]))]
    base = os.environ.get("MOLVEX_BENCH_DIR") or "/tmp"
    work = tempfile.mkdtemp(prefix="molvex-pull-worker-bench-", dir=base)
    fake = Fake(work)
    env = dict(os.environ, SSL_CERT_FILE=fake.roots, no_proxy="127.0.0.1,localhost")
    for v in ("SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"):
        env.pop(v, None)
    try:
        for n, kib in rows:
            bench_row(fake, exe, work, n, kib, env)
    finally:
        fake.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
