#!/usr/bin/python3
"""Setup keys in a release build of the backup edition, seen from outside.

    release_setup_key_test.py <release build folder>

The folder's MolvexReleaseProbe (app/) is the release configuration's caller
of the storage service's bound methods (tests/app/probe); the folder's CMake cache tells
whether the build has the setup-key decryption key (MOLVEX_SETUP_KEY). Run
under dbus-run-session: the save keeps the code in the session's Secret
Service (gnome-keyring, started here).

A build without the key: reading a setup key, saving a profile from one and
checking a connection with one all say that this build has no decryption
key, and nothing reaches the server. A build with it: a setup key made with
that key names the fake backup server, a profile saved from it adds that
server, and its stored code passes the server's connection check.
"""

import base64
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from checks import check, finish  # noqa: E402
from release_session import Probe, release_env  # noqa: E402
from tls_lab import TLSLab  # noqa: E402

NO_KEY = "в этой сборке не задан ключ расшифровки ключей установки Rendix"
IV = bytes.fromhex("00112233445566778899aabbccddeeff")
CODE = "code-1"

def setup_key(secret, plain):
    """A setup key as the issuing tool makes it: AES-256-CBC, then base64 twice."""
    cipher = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", secret.encode().hex(), "-iv", IV.hex()],
                            input=json.dumps(plain).encode(), capture_output=True, check=True).stdout
    return base64.b64encode(IV + base64.b64encode(cipher)).decode()


class Rendix(TLSLab):
    """The lab server with the backup endpoint."""

    def __init__(self, root):
        super().__init__(root, "fake_rendix_sync")
        self.post("/rendix/setup", {"accessCode": CODE, "tree": []})

    def calls(self):
        return self.get("/rendix/state").get("calls", {})


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    build = os.path.abspath(sys.argv[1])
    exe = os.path.join(build, "app", "MolvexReleaseProbe")
    secret = ""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("MOLVEX_SETUP_KEY:STRING="):
                secret = line.rstrip("\n").split("=", 1)[1]
    print("the build " + ("has a setup-key key" if secret else "has no setup-key key"), flush=True)
    root = tempfile.mkdtemp(prefix="molvex-release-setup-key-")
    os.chmod(root, 0o700)
    server = Rendix(root)
    try:
        env = release_env(root, server.ca)
        storage = os.path.join(root, "MolvexStorage")
        probe = Probe(exe, storage, env)
        origin = f"https://127.0.0.1:{server.port}"
        # Made with the build's key, or with some key when the build has none.
        key = setup_key(secret or "SomeMakersKey0123456789abcdefXYZ", {"domain": f"127.0.0.1:{server.port}",
                                                                       "key": CODE})
        copies = os.path.join(root, "copies")
        settings = probe("GetSettings")
        check("value" in settings, f"the settings read ({settings})")
        form = dict(settings.get("value") or {})
        form["backupProfiles"] = [{"id": "", "serverUrl": "", "outputDir": copies, "accessCode": key}]

        read = probe("ReadBackupSetupKey", key)
        saved = probe("SaveSettings", form)
        checked = probe("CheckBackupConnection", "", "", key)
        if not secret:
            check(read == {"error": NO_KEY}, f"reading a setup key says the build has no key ({read})")
            check(saved == {"error": "резервное копирование, профиль 1: " + NO_KEY},
                  f"saving a profile from a setup key says so, with the profile ({saved})")
            check(checked == {"error": NO_KEY}, f"checking with a setup key says so ({checked})")
            after = probe("GetSettings").get("value") or {}
            check(after.get("backupProfiles") in ([], None), f"no profile was added ({after.get('backupProfiles')})")
            check(server.calls() == {}, f"nothing reached the server ({server.calls()})")
        else:
            check(read == {"value": origin}, f"reading the setup key gives the server's address ({read})")
            profiles = (saved.get("value") or {}).get("backupProfiles") or []
            check(len(profiles) == 1 and profiles[0].get("serverUrl") == origin and profiles[0].get("keyStored")
                  and "accessCode" not in profiles[0],
                  f"saving a profile from it adds the server, code stored ({saved})")
            check(checked == {"value": None}, f"the server accepts the key's code ({checked})")
            pid = profiles[0].get("id", "") if profiles else ""
            stored = probe("CheckBackupConnection", pid, "", "")
            check(stored == {"value": None}, f"and the stored code of the saved profile ({stored})")
            with open(os.path.join(storage, "settings.json")) as f:
                text = f.read()
            check(CODE not in text and key not in text, "settings.json holds neither the key nor the code")
    finally:
        server.close()
    finish(root)


if __name__ == "__main__":
    main()
