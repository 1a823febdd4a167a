#!/usr/bin/python3
"""The release build's update helper killed at each rename, seen from outside.

    release_helper_kill_test.py <release MolvexPelorin>

An installation folder holds "Molvex Pelorin.app" (version 3.0.5, the
release executable) and a copy beside it. This script stands in for the
application's hand-off: it makes the stage (its lock held shared), copies
the package (version 3.0.6 with a made-up universal Mach-O file, the only
form a release build accepts, which cannot start here) and the helper in,
starts the helper with the job and reads its reply. strace then attaches to
the helper and sends SIGKILL at the entry of its n-th rename or exchange,
or at the write of the stage's "installed-before"; for the file system
without an exchange it also fails every exchange with EINVAL. The new version does not start, so each swap is followed by its
rollback. The next start of the application (from the place, or from the
copy beside when the place holds no 3.0.5) must leave 3.0.5 in place,
whole, and no stage; the same after two updates killed at the same point.

The release build checks signatures with /usr/bin/codesign, which this
platform lacks: the test re-runs itself in a private mount namespace with
an overlay on /usr/bin that adds a stand-in which accepts, so nothing is
installed on the machine. Needs root, or user namespaces (unshare -r).
"""

import fcntl
import hashlib
import json
import os
import secrets
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_PACKAGE = os.path.join(os.path.dirname(HERE), "fakes", "make_update_package.py")
INSIDE = "--inside-private-usr-bin"
IDENTIFIER = "org.molvex.pelorin"
BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
NAME = "Molvex Pelorin.app"



def plist(version):
    pairs = [("CFBundleExecutable", "MolvexPelorin"), ("CFBundleIdentifier", IDENTIFIER),
             ("CFBundlePackageType", "APPL"), ("CFBundleShortVersionString", version),
             ("CFBundleVersion", version)]
    body = "".join("<key>%s</key><string>%s</string>" % p for p in pairs)
    return '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>%s</dict></plist>\n' % body


def make_bundle(at, executable):
    os.makedirs(os.path.join(at, "Contents", "MacOS"))
    shutil.copyfile(executable, os.path.join(at, "Contents", "MacOS", "MolvexPelorin"))
    os.chmod(os.path.join(at, "Contents", "MacOS", "MolvexPelorin"), 0o755)
    with open(os.path.join(at, "Contents", "Info.plist"), "w") as f:
        f.write(plist("3.0.5"))


def universal_macho(path):
    """A universal Mach-O file with x86-64 and arm64 parts: what a release
    build accepts as a new version, and what cannot start here."""
    parts = [(0x01000007, 3), (0x0100000C, 0)]
    head = struct.pack(">II", 0xCAFEBABE, len(parts))
    body = b""
    offset = 4096
    for cpu, sub in parts:
        thin = struct.pack("<IIII", 0xFEEDFACF, cpu, sub, 2) + bytes(4096 - 16)
        head += struct.pack(">IIIII", cpu, sub, offset + len(body), len(thin), 12)
        body += thin
    with open(path, "wb") as f:
        f.write(head + bytes(offset - len(head)) + body)
    os.chmod(path, 0o755)


def stages(home):
    return sorted(n for n in os.listdir(home) if n.startswith(".molvex-pelorin-update-"))


def clean_env():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.pop("MOLVEX_PELORIN_INSTALL_RESULT", None)
    return env


def update(home, package, digest, executable, inject, problems):
    """One update handed to the release helper, killed as inject says; what
    went wrong is added to problems. True when the helper accepted."""
    stage = os.path.join(home, ".molvex-pelorin-update-" + "".join(secrets.choice(BASE32) for _ in range(26)))
    os.mkdir(stage, 0o700)
    # The stage's lock is on the folder itself.
    lock = os.open(stage, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(lock, fcntl.LOCK_SH)
    shutil.copyfile(package, os.path.join(stage, "download"))
    os.chmod(os.path.join(stage, "download"), 0o600)
    helper = os.path.join(stage, "molvex-install-helper")
    shutil.copyfile(executable, helper)
    os.chmod(helper, 0o700)
    # The application: this script's child, so that it can end while the
    # helper goes on. It holds the stage's lock from here, as the
    # application does until it ends.
    app = subprocess.Popen([sys.executable, "-c", APP, helper, json.dumps(list(digest))], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True, env=clean_env(), pass_fds=(lock,))
    os.close(lock)
    reply = app.stdout.readline().strip()
    pid = app.stdout.readline().strip()
    if reply != '{"Error":""}':
        problems.append("the helper refused: " + reply)
        app.kill()
        app.wait()
        return False
    inject = [a.replace("{stage}", stage) for a in inject]
    traced = [] if any(a.startswith("trace=") for a in inject) else ["-e", "trace=rename,renameat2"]
    tracer = subprocess.Popen(["strace", "-o", "/dev/null", "-p", pid] + traced + inject,
                              stderr=subprocess.PIPE, text=True, start_new_session=True)
    attached = tracer.stderr.readline()
    if "attached" not in attached:
        problems.append("strace did not attach: " + attached.strip())
    app.stdin.write("quit\n")
    app.stdin.close()
    app.wait()
    try:
        tracer.wait(timeout=120)
    except subprocess.TimeoutExpired:
        tracer.kill()
        problems.append("the helper did not end within 120 s")
    # The update lock is free once the helper is gone.
    with open(os.path.join(home, ".molvex-pelorin-update.lock"), "a+") as f:
        for _ in range(200):
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                time.sleep(0.05)
    return True


# The application's side of the hand-off: starts the helper with the job,
# prints its reply and pid, and ends when told.
APP = r"""
import json, os, subprocess, sys
helper, digest = sys.argv[1], json.loads(sys.argv[2])
job = {"Target": "Molvex Pelorin.app", "Version": "3.0.6", "SHA256": digest, "Parent": os.getpid()}
p = subprocess.Popen([helper, "--molvex-install-update"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, cwd=os.path.dirname(helper), start_new_session=True)
p.stdin.write((json.dumps(job, separators=(",", ":")) + "\n").encode()); p.stdin.close()
print(p.stdout.readline().decode().strip()); print(p.pid, flush=True)
sys.stdin.readline()
"""


def next_start(home, copy, a_bytes, inject):
    place = os.path.join(home, NAME)
    exe = os.path.join(place, "Contents", "MacOS", "MolvexPelorin")
    start = place if os.path.isfile(exe) and open(exe, "rb").read(4) == b"\x7fELF" else copy
    # On the same file system: without an exchange where the update had none.
    tracer = ["strace", "-f", "-o", "/dev/null"] + inject[:2] if "error=EINVAL" in " ".join(inject) else []
    r = subprocess.run(tracer + [os.path.join(start, "Contents", "MacOS", "MolvexPelorin")], env=clean_env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    whole = os.path.isfile(exe) and open(exe, "rb").read() == a_bytes and \
        open(os.path.join(place, "Contents", "Info.plist")).read() == plist("3.0.5")
    return whole, stages(home), r.returncode


def inside(executable):
    a_bytes = open(executable, "rb").read()
    with tempfile.TemporaryDirectory() as work:
        package = os.path.join(work, "package.zip")
        fresh = os.path.join(work, "MolvexPelorin")
        universal_macho(fresh)
        subprocess.run([sys.executable, MAKE_PACKAGE, "--out", package, "--executable", fresh, "--version", "3.0.6",
                        "--identifier", IDENTIFIER], check=True)
        digest = hashlib.sha256(open(package, "rb").read()).digest()
        # The exchange path: rename 1 and exchange 1 of the swap, exchange 2
        # and rename 2 of the rollback. Without an exchange: renames 1 to 4
        # of the swap, 5 and 6 of the rollback.
        cases = [("exchange", ["-e", "inject=rename:signal=KILL:when=1"]),
                 ("exchange", ["-e", "inject=renameat2:signal=KILL:when=1"]),
                 ("exchange", ["-e", "inject=renameat2:signal=KILL:when=2"]),
                 ("exchange", ["-e", "inject=rename:signal=KILL:when=2"])]
        for n in range(1, 7):
            cases.append(("two renames", ["-e", "inject=renameat2:error=EINVAL", "-e",
                                          "inject=rename:signal=KILL:when=%d" % n]))
        # Before any rename: at the write of the record of the bundle in
        # place, which leaves it empty.
        cases.append(("installed-before", ["-e", "trace=write", "-P", "{stage}/installed-before", "-e",
                                           "inject=write:signal=KILL:when=1"]))
        failed = 0
        for path, inject in cases:
            for earlier in (False, True):
                what = "%s, %s%s" % (path, inject[-1], ", after an earlier killed update" if earlier else "")
                home = os.path.join(work, "T")
                shutil.rmtree(home, ignore_errors=True)
                os.mkdir(home)
                make_bundle(os.path.join(home, NAME), executable)
                copy = os.path.join(home, "Molvex Pelorin 2.app")
                make_bundle(copy, executable)
                problems = []
                for _ in range(2 if earlier else 1):
                    if not update(home, package, digest, executable, inject, problems):
                        break
                if not stages(home):
                    problems.append("the killed helper left no stage")
                whole, left, _ = next_start(home, copy, a_bytes, inject)
                if not whole:
                    problems.append("after the next start 3.0.5 is not in place, whole")
                if left:
                    problems.append("stages left: %s" % left)
                # One line per case: what it shows, or what went wrong.
                print(("FAIL %s: %s" % (what, "; ".join(problems))) if problems else
                      ("ok   %s: 3.0.5 in place, whole, no stage" % what), flush=True)
                failed += bool(problems)
    print("%d of %d cases failed" % (failed, 2 * len(cases)))
    return 1 if failed else 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == INSIDE:
        with tempfile.TemporaryDirectory() as layer:
            upper, scratch = os.path.join(layer, "upper"), os.path.join(layer, "work")
            os.mkdir(upper)
            os.mkdir(scratch)
            with open(os.path.join(upper, "codesign"), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(upper, "codesign"), 0o755)
            subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            "lowerdir=/usr/bin,upperdir=%s,workdir=%s" % (upper, scratch), "/usr/bin"], check=True)
            # The namespace, and the overlay with it, ends with this process.
            return inside(os.path.abspath(sys.argv[2]))
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    flags = ["--mount"] if os.geteuid() == 0 else ["--mount", "--map-root-user"]
    return subprocess.run(["unshare"] + flags + ["--propagation", "private", sys.executable,
                                                 os.path.abspath(__file__), INSIDE, sys.argv[1]]).returncode


if __name__ == "__main__":
    sys.exit(main())
