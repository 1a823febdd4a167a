#!/usr/bin/python3
"""The worker process as the background timer starts it, from outside.

    worker_start_bench.py <build folder> [pairs [backup files]]

- start: "MolvexArchive --worker archive --profile <empty folder>" against
  `curl -s file:///dev/null` (a process that loads libcurl and OpenSSL and
  does nothing), in alternating pairs (21 by default): the ratio of the
  medians of wall time (target <= 2), each one's peak resident memory
  (target <= 24 MiB) and the shared libraries it maps (LD_DEBUG=files,
  which also sees what is opened later; target <= 60).
- backup: the peak resident memory of "MolvexBackup --worker backup" on a
  first run of 100,000 files of 64 bytes in 1,000 folders from the fake
  laboratory server over TLS (target <= 32 MiB); the profile's code is kept
  in the Secret Service of this D-Bus session (run under dbus-run-session;
  gnome-keyring is started here), as a saved profile has it. Its wall time
  is shown, not judged: the fake is one Python process.

Builds MolvexArchive and MolvexBackup in the given
folder (a configuration without tests, as bench/run.sh makes). Lines
beginning "ratio:" carry a figure and its target.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from tls_lab import TLSLab  # noqa: E402

CODE = "code-1"
MIB = 1024 * 1024


def run_measured(cmd, env=None, cwd=None):
    """Wall seconds and peak RSS in bytes. The peak comes from /usr/bin/time,
    whose own small process is the one that forks: a child forked from this
    Python would count Python's memory as its own."""
    with tempfile.NamedTemporaryFile("r") as out:
        start = time.perf_counter()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + cmd, env=env, cwd=cwd,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        if r.returncode != 0:
            sys.exit(f"{cmd[0]} failed ({r.returncode}): {r.stderr.decode('utf-8', 'replace')[-2000:]}")
        return wall, int(out.read().split()[-1]) * 1024


def libraries(cmd, env):
    """The shared objects the process maps over its whole life."""
    env = dict(env, LD_DEBUG="files")
    r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    names = set()
    for line in r.stderr.decode("utf-8", "replace").splitlines():
        # "     123:	file=libz.so.1 [0];  generating link map"
        if "generating link map" in line and "file=" in line:
            names.add(line.split("file=", 1)[1].split(" ", 1)[0])
    return len(names) + 1  # and the dynamic loader itself


def base_env(root):
    home = os.path.join(root, "home")
    os.makedirs(home, mode=0o700, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MOLVEX_", "LD_"))}
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), TMPDIR=root, LANG="C.UTF-8")
    return env


def start_bench(app, root, pairs):
    env = base_env(root)
    worker, curl = [], []
    worker_rss, curl_rss = [], []
    for i in range(pairs):
        profile = os.path.join(root, f"empty-{i}")
        os.mkdir(profile, 0o700)
        runs = [("worker", [os.path.join(app, "MolvexArchive"), "--worker", "archive", "--profile", profile]),
                ("curl", ["curl", "-s", "file:///dev/null"])]
        if i % 2:
            runs.reverse()
        for what, cmd in runs:
            wall, rss = run_measured(cmd, env)
            (worker if what == "worker" else curl).append(wall)
            (worker_rss if what == "worker" else curl_rss).append(rss)
    profile = os.path.join(root, "empty-libraries")
    os.mkdir(profile, 0o700)
    worker_libs = libraries([os.path.join(app, "MolvexArchive"), "--worker", "archive", "--profile", profile], env)
    curl_libs = libraries(["curl", "-s", "file:///dev/null"], env)
    w, c = statistics.median(worker), statistics.median(curl)
    print(f"worker start, empty profile: median {w * 1000:.1f} ms (min {min(worker) * 1000:.1f}), "
          f"peak RSS {max(worker_rss) / MIB:.1f} MiB, {worker_libs} shared objects")
    print(f"curl -s file:///dev/null:    median {c * 1000:.1f} ms (min {min(curl) * 1000:.1f}), "
          f"peak RSS {max(curl_rss) / MIB:.1f} MiB, {curl_libs} shared objects")
    print(f"({pairs} alternating pairs; load average {os.getloadavg()[0]:.1f})")
    print(f"ratio: worker start / curl, median wall time: {w / c:.2f} (target <= 2)")
    print(f"ratio: worker start peak RSS MiB: {max(worker_rss) / MIB:.1f} (target <= 24)")
    print(f"ratio: worker start shared objects: {worker_libs} (target <= 60)")


def backup_bench(app, root, files):
    lab = TLSLab(root, "fake_rendix_sync")
    try:
        tree = [{"path": f"d{i // 100:04d}/f{i % 100:03d}.txt", "size": 64, "mtime": 1700000000}
                for i in range(files)]
        lab.post("/rendix/setup", {"accessCode": CODE, "tree": tree})
        env = base_env(root)
        env["SSL_CERT_FILE"] = os.path.join(lab.ca, "ca.pem")
        env.pop("SSL_CERT_DIR", None)
        env["no_proxy"] = "127.0.0.1,localhost"
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="molvex-bench-password",
                       env=env, text=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        storage = os.path.join(root, "MolvexStorage")
        copies = os.path.join(root, "copies")
        os.makedirs(storage, mode=0o700)
        # A saved profile: its code in the session's Secret Service, as a save
        # from the window leaves it.
        with open(os.path.join(storage, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"backupEnabled": True, "backupProfiles": [
                {"id": "default", "serverUrl": f"https://127.0.0.1:{lab.port}", "outputDir": copies,
                 "keyStored": True}]}, f)
        subprocess.run(["secret-tool", "store", "--label=Molvex: accessCode (default)", "xdg:schema",
                        "ru.molvex.storage.Secret", "root", storage, "member", "accessCode", "profile", "default"],
                       input=CODE, env=env, text=True, check=True)
        wall, rss = run_measured([os.path.join(app, "MolvexBackup"), "--worker", "backup", "--profile", storage], env)
        got = sum(len(names) for _, _, names in os.walk(copies))
        if got < files:
            sys.exit(f"the backup wrote {got} of {files} files")
        print(f"backup worker, first run of {files} files of 64 bytes: {wall:.1f} s, peak RSS {rss / MIB:.1f} MiB")
        print(f"ratio: backup worker of {files} files, peak RSS MiB: {rss / MIB:.1f} (target <= 32)")
    finally:
        lab.close()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    subprocess.run(["cmake", "--build", build, "--target", "MolvexArchive", "MolvexBackup"],
                   check=True, stdout=subprocess.DEVNULL)
    app = os.path.join(build, "app")
    root = tempfile.mkdtemp(prefix="molvex-worker-bench-", dir=os.environ.get("MOLVEX_BENCH_DIR"))
    os.chmod(root, 0o700)
    try:
        start_bench(app, root, pairs)
        if files > 0:
            backup_bench(app, root, files)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
