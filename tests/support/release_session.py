"""What the script tests of the release backup edition share: the
environment of a release executable (a private home, the lab server's test
CA, no proxy, the session's Secret Service started and unlocked here for the
profiles' codes; run the script under dbus-run-session), and calls of the
storage service's bound methods through MolvexReleaseProbe."""

import hashlib
import json
import os
import subprocess
import time


def release_env(root, ca):
    """The environment, with a home folder made in root and gnome-keyring
    started for it."""
    home = os.path.join(root, "home")
    os.makedirs(home, 0o700)
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "SSL_CERT_FILE": os.path.join(ca, "ca.pem"),
        "no_proxy": "127.0.0.1,localhost",
        "LANG": "C.UTF-8",
    }
    for name in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
        if name in os.environ:
            env[name] = os.environ[name]
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="molvex-test-password",
                   env=env, text=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return env


class Probe:
    """The backup edition's bound methods on one storage folder."""

    def __init__(self, exe, storage, env):
        self.exe, self.storage, self.env = exe, storage, env

    def __call__(self, method, *args):
        r = subprocess.run([self.exe, "backup", self.storage, method, json.dumps(list(args))], env=self.env,
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            return {"probe": r.returncode, "stderr": r.stderr.strip()}
        try:
            return json.loads(r.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            return {"output": r.stdout + r.stderr}


def file_digests(folder):
    """The SHA-256 of every file below folder, by its path relative to it."""
    found = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return found


def wait_for(what, limit=60):
    """Whether what() comes true within limit seconds, polled."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if what():
            return True
        time.sleep(0.02)
    return False
