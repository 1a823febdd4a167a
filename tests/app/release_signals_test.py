#!/usr/bin/python3
"""The release executables stopped by signals, as a user's system stops them.

    release_signals_test.py <folder of the release MolvexArchive and MolvexPelorin>

Run under xvfb-run and dbus-run-session (./test.sh does). A release build has
no test hooks, so everything is seen from outside: exit status, standard
error, the files left in the profile.

- worker: "--worker archive" against the fake laboratory server over TLS,
  stopped by SIGINT, SIGTERM and SIGHUP while a download stalls; then a run
  without the stall. Started with SIGHUP ignored (as nohup starts it), it
  lives on after one.
- worker: SIGINT, SIGTERM and SIGHUP 20, 100 and 200 ms after exec, while
  it starts: the stopped run's exit status and text, never death by signal.
- worker: SIGKILL while a download is written; the next start removes the
  leftovers older than any run and keeps another process's live file.
- the archive window: SIGTERM and SIGHUP while its own sync's download
  stalls; the job record ends the same way for both.
- Pelorin: SIGTERM and SIGHUP as soon as the bridge accepts connections,
  while the window is still starting.
"""
import glob
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from checks import check, finish  # noqa: E402
from tls_lab import TLSLab  # noqa: E402

CANCELLED = "операция отменена"
WAIT = 60

def wait_until(pred, seconds=WAIT):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def packages(n):
    return [{"id": i, "version": 1, "number": f"П-{i}/2026"} for i in range(1, n + 1)]


def base_env(root):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("MOLVEX_") and k.lower() not in ("https_proxy", "http_proxy", "all_proxy")}
    home = os.path.join(root, "home")
    tmp = os.path.join(root, "tmp")
    for d in (home, tmp):
        os.makedirs(d, mode=0o700, exist_ok=True)
    env.update(HOME=home, TMPDIR=tmp, XDG_CONFIG_HOME=os.path.join(home, ".config"), no_proxy="127.0.0.1,localhost",
               NO_AT_BRIDGE="1", GDK_BACKEND="x11", WEBKIT_DISABLE_COMPOSITING_MODE="1")
    return env


def hangup_default():
    """In the child before exec: SIGHUP at its default, as a terminal's
    session starts the program, even when this test runs under nohup."""
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


def stop(proc, sig):
    """Sends sig and waits for the end (a kill after WAIT); standard error."""
    proc.send_signal(sig)
    try:
        _, err = proc.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    return (err or b"").decode("utf-8", "replace")


def archive_profile(root, lab, profile):
    """Settings in the storage folder profile for the archive pull from lab;
    the environment that trusts lab's CA."""
    with open(os.path.join(profile, "settings.json"), "w", encoding="utf-8") as f:
        json.dump({"archiveEnabled": True, "archiveServer": f"https://127.0.0.1:{lab.port}",
                   "archiveAccessCode": "code-1"}, f)
    env = base_env(root)
    env["SSL_CERT_FILE"] = os.path.join(lab.ca, "ca.pem")
    env.pop("SSL_CERT_DIR", None)
    return env


def worker_case(bindir, root, lab, sig):
    name = signal.Signals(sig).name
    profile = os.path.join(root, "worker-" + name)
    os.makedirs(profile, mode=0o700)
    env = archive_profile(root, lab, profile)
    cmd = [os.path.join(bindir, "MolvexArchive"), "--worker", "archive", "--profile", profile]
    jobs = os.path.join(profile, "jobs")
    progress = lambda: glob.glob(os.path.join(jobs, "archive.progress-*.json"))
    record = lambda: read_json(os.path.join(jobs, "archive.json")) or {}

    # Every download stalls: the run is surely under way when the signal comes.
    lab.post("/archive/setup", {"accessCode": "code-1", "packages": packages(3),
                                "faults": [{"action": "download", "delay": 120}]})
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=hangup_default)
    under_way = wait_until(lambda: record().get("state") == "running" and progress())
    check(under_way, f"worker {name}: the run is under way (record {record()}, progress {progress()})")
    time.sleep(1)  # into the stalled download
    err = stop(proc, sig)
    check(proc.returncode == 1, f"worker {name}: exit status 1 (got {proc.returncode}; stderr {err!r})")
    check(CANCELLED in err, f"worker {name}: {CANCELLED!r} on standard error ({err!r})")
    rec = record()
    check(rec.get("state") == "error" and CANCELLED in rec.get("message", ""),
          f"worker {name}: the job record says error, {CANCELLED!r} ({rec})")
    check(not progress(), f"worker {name}: no progress file left ({progress()})")
    left = glob.glob(os.path.join(profile, "archive", "*", "packages", ".import-*"))
    check(not left, f"worker {name}: no import stage left ({left})")

    # The next run starts clean and finishes.
    lab.post("/archive/setup", {"accessCode": "code-1", "packages": packages(3)})
    again = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT * 2)
    rec = record()
    check(again.returncode == 0 and rec.get("state") == "success",
          f"worker {name}: the next run succeeds (status {again.returncode}, record {rec}, "
          f"stderr {again.stderr.decode('utf-8', 'replace')!r})")
    check(not progress(), f"worker {name}: the next run leaves no progress file")


def early_stop_case(bindir, root, lab, sig, delay):
    """A stop signal delay seconds after the worker's exec, while it is still
    starting: the run ends as a stopped run does, never by the signal."""
    name = signal.Signals(sig).name
    profile = os.path.join(root, f"early-{name}-{int(delay * 1000)}ms")
    os.makedirs(profile, mode=0o700)
    env = archive_profile(root, lab, profile)
    cmd = [os.path.join(bindir, "MolvexArchive"), "--worker", "archive", "--profile", profile]
    jobs = os.path.join(profile, "jobs")
    # The download stalls, so the run cannot end before the signal does.
    lab.post("/archive/setup", {"accessCode": "code-1", "packages": packages(1),
                                "faults": [{"action": "download", "delay": 120}]})
    # Popen returns once the child has called exec.
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=hangup_default)
    time.sleep(delay)
    err = stop(proc, sig)
    what = f"worker {name} {int(delay * 1000)} ms after exec"
    check(proc.returncode == 1, f"{what}: exit status 1, not the signal (got {proc.returncode}; stderr {err!r})")
    check(CANCELLED in err, f"{what}: {CANCELLED!r} on standard error ({err!r})")
    rec = read_json(os.path.join(jobs, "archive.json"))
    check(rec is None or (rec.get("state") == "error" and CANCELLED in rec.get("message", "")),
          f"{what}: no job record, or one that says error, {CANCELLED!r} ({rec})")
    progress = glob.glob(os.path.join(jobs, "archive.progress-*.json"))
    check(not progress, f"{what}: no progress file left ({progress})")


def hangup_ignored_case(bindir, root, lab):
    """Started with SIGHUP ignored, the worker keeps it so."""
    profile = os.path.join(root, "worker-nohup")
    os.makedirs(profile, mode=0o700)
    env = archive_profile(root, lab, profile)
    cmd = [os.path.join(bindir, "MolvexArchive"), "--worker", "archive", "--profile", profile]
    record = lambda: read_json(os.path.join(profile, "jobs", "archive.json")) or {}
    lab.post("/archive/setup", {"accessCode": "code-1", "packages": packages(1), "faults": [{"action": "download", "delay": 120}]})
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    check(wait_until(lambda: record().get("state") == "running"), f"nohup: the run is under way ({record()})")
    proc.send_signal(signal.SIGHUP)
    time.sleep(2)
    check(proc.poll() is None and record().get("state") == "running",
          f"nohup: SIGHUP leaves the run going (status {proc.poll()}, record {record()})")
    stop(proc, signal.SIGTERM)
    check(proc.returncode == 1 and record().get("state") == "error",
          f"nohup: SIGTERM still stops it (status {proc.returncode}, record {record()})")


def archive_window_case(bindir, root, lab, sig):
    """The window's own sync, stopped with the window; what the job record
    says afterwards."""
    name = signal.Signals(sig).name
    base = os.path.join(root, "window-" + name)
    storage = os.path.join(base, "MolvexStorage")
    os.makedirs(storage, mode=0o700)
    env = archive_profile(root, lab, storage)
    env["MOLVEX_STORAGE_PROFILE"] = base
    jobs = os.path.join(storage, "jobs")
    record = lambda: read_json(os.path.join(jobs, "archive.json")) or {}
    progress = lambda: glob.glob(os.path.join(jobs, "archive.progress-*.json"))
    lab.post("/archive/setup", {"accessCode": "code-1", "packages": packages(3), "faults": [{"action": "download", "delay": 120}]})
    proc = subprocess.Popen([os.path.join(bindir, "MolvexArchive")], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=hangup_default)
    under_way = wait_until(lambda: (record().get("state") == "running" and progress()) or proc.poll() is not None)
    check(under_way and proc.poll() is None, f"window {name}: its sync is under way (record {record()})")
    time.sleep(1)
    err = stop(proc, sig)
    rec = record()
    check(rec.get("state") == "error" and CANCELLED in rec.get("message", ""),
          f"window {name}: the job record says error, {CANCELLED!r} ({rec}; stderr {err[-1500:]!r})")
    check(not progress(), f"window {name}: no progress file left ({progress()})")
    return proc.returncode, rec.get("state"), rec.get("message")


def backdate(p, hours):
    then = time.time() - hours * 3600
    os.utime(p, (then, then), follow_symlinks=False)


def killed_worker_case(bindir, root, lab):
    """SIGKILL while a download is being written; the next start removes what
    is older than any run and leaves a live temporary file alone."""
    profile = os.path.join(root, "worker-SIGKILL")
    os.makedirs(profile, mode=0o700)
    env = archive_profile(root, lab, profile)
    cmd = [os.path.join(bindir, "MolvexArchive"), "--worker", "archive", "--profile", profile]
    # A download is written straight into its import staging folder.
    receiving = lambda: {p for p in glob.glob(os.path.join(profile, "archive", "*", "packages", ".import-*"))
                         if os.path.exists(os.path.join(p, "package.zip"))}

    lab.post("/archive/setup", {"accessCode": "code-1", "packages": packages(1),
                                "faults": [{"action": "download", "length": 4096, "stall": 120}]})
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    check(wait_until(receiving), "SIGKILL: the download is being written")
    proc.kill()
    proc.wait()
    left = receiving()
    check(len(left) == 1, f"SIGKILL: the package being received is left behind ({left})")
    for folder in left:
        for name in os.listdir(folder):
            backdate(os.path.join(folder, name), 5)
    # What a crash hours ago left (a settings save, an import, a download),
    # and a live temporary file of another process.
    old = list(left)
    for p, folder in ((os.path.join(profile, ".write-crashed.json"), False),
                      (os.path.join(profile, "jobs", ".write-crashed.json"), False)):
        with open(p, "w") as f:
            f.write("{}")
        old.append(p)
    store = glob.glob(os.path.join(profile, "archive", "*"))
    staging = os.path.join(store[0] if store else os.path.join(profile, "archive", "x"), "packages", ".import-crashed")
    os.makedirs(staging, mode=0o700)
    with open(os.path.join(staging, "package.zip"), "w") as f:
        f.write("zip")
    backdate(os.path.join(staging, "package.zip"), 5)
    old.append(staging)
    for p in old:
        backdate(p, 5)
    # A job record another process is writing right now.
    live = os.path.join(profile, "jobs", ".write-live01abcdef.json")
    with open(live, "w") as f:
        f.write("{}")

    lab.post("/archive/setup", {"accessCode": "code-1", "packages": packages(1)})
    again = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT * 2)
    rec = read_json(os.path.join(profile, "jobs", "archive.json")) or {}
    check(again.returncode == 0 and rec.get("state") == "success",
          f"SIGKILL: the next run succeeds (status {again.returncode}, record {rec})")
    remaining = [p for p in old if os.path.lexists(p)]
    check(not remaining, f"SIGKILL: the next start removed the old leftovers ({remaining})")
    check(os.path.exists(live), "SIGKILL: another process's live temporary file is untouched")
    os.unlink(live)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def pelorin_case(bindir, root, sig):
    name = signal.Signals(sig).name
    env = base_env(root)
    profile = os.path.join(root, "pelorin-" + name)
    runtime = os.path.join(root, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    # A write temporary of a crash long ago, and one being written now.
    data = os.path.join(profile, "MolvexPelorin")
    os.makedirs(data, mode=0o700)
    crashed = os.path.join(data, ".pelorin-1234567890.json")
    live = os.path.join(data, ".pelorin-0987654321.json")
    for p in (crashed, live):
        with open(p, "w") as f:
            f.write("[]")
    backdate(crashed, 5)
    port = free_port()
    env.update(MOLVEX_PELORIN_PROFILE=profile, MOLVEX_PELORIN_LOCAL_ADDRESS=f"127.0.0.1:{port}",
               XDG_RUNTIME_DIR=runtime)
    proc = subprocess.Popen([os.path.join(bindir, "MolvexPelorin")], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=hangup_default)
    listening = wait_until(lambda: accepts(port) or proc.poll() is not None)
    check(listening and proc.poll() is None, "pelorin: the bridge listens")
    err = stop(proc, sig)
    # Exit status 0 is the way out through the end of start-up, which closes
    # the service: the bridge shut down, its jobs awaited.
    check(proc.returncode == 0, f"pelorin: {name} right after start quits with 0 (got {proc.returncode}; {err!r})")
    check(not accepts(port), f"pelorin {name}: the bridge is closed")
    check(not os.path.exists(crashed) and os.path.exists(live),
          f"pelorin {name}: the start removed the old write temporary and kept the live one")
    journal = os.path.join(data, "journal.json")
    check(not os.path.exists(journal) or isinstance(read_json(journal), list),
          f"pelorin {name}: the journal is whole")


def main():
    bindir = sys.argv[1]
    root = tempfile.mkdtemp(prefix="molvex-release-")
    os.chmod(root, 0o700)
    lab = TLSLab(root, "fake_archive_sync")
    try:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            worker_case(bindir, root, lab, sig)
        for delay in (0.02, 0.1, 0.2):
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                early_stop_case(bindir, root, lab, sig, delay)
        hangup_ignored_case(bindir, root, lab)
        killed_worker_case(bindir, root, lab)
        ends = {sig: archive_window_case(bindir, root, lab, sig) for sig in (signal.SIGTERM, signal.SIGHUP)}
        check(ends[signal.SIGHUP] == ends[signal.SIGTERM],
              f"window: SIGHUP ends it as SIGTERM does (exit status, record: {ends})")
        for sig in (signal.SIGTERM, signal.SIGHUP):
            pelorin_case(bindir, root, sig)
    finally:
        lab.close()
    finish(root)


if __name__ == "__main__":
    main()
