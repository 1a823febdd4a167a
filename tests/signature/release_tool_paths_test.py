#!/usr/bin/python3
"""Where a release build finds the signature tools, seen from outside.

    release_tool_paths_test.py <release MolvexReleaseProbe>

The probe is the release configuration's caller of the storage service's
bound methods (tests/app/probe), here as the archive edition. The test re-runs itself in a private
mount namespace with a tmpfs over /opt, so the stand-in tools
(tests/fakes/fake_cryptopro.py under the names cryptcp and certmgr) exist
only there and nothing is installed on the machine. Needs root (unshare,
mount), or for another user a user namespace of its own or passwordless
sudo.

Cases: the tools in the architecture's folder, in the common folder, in
both; a non-executable file or a folder named cryptcp in the architecture's
folder; certmgr only in the other folder; no tools at all, while PATH and the
test builds' tool-folder variable both name a folder with the stand-in.
"""

import json
import os
import platform
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(os.path.dirname(HERE), "fakes", "fake_cryptopro.py")
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from checks import check, finish  # noqa: E402
INSIDE = "--inside-private-opt"

BIN = "/opt/cprocsp/bin"
ARCH = {"x86_64": "amd64", "amd64": "amd64", "aarch64": "aarch64", "arm64": "aarch64",
        "i386": "ia32", "i486": "ia32", "i586": "ia32", "i686": "ia32"}.get(platform.machine())
AVAILABLE = "Найдена локальная утилита КриптоПро. Для подписания нужен сертификат с доступным закрытым ключом."
INSTALL = "Установите КриптоПро CSP с утилитой cryptcp и КриптоПро ЭЦП Runtime."
NO_CERTMGR = "КриптоПро certmgr не найден. Отпечаток сертификата можно ввести вручную."
SUBJECT = "Испытательная лаборатория «Проверка»"

def install_tool(folder, names=("cryptcp", "certmgr")):
    os.makedirs(folder, exist_ok=True)
    for name in names:
        shutil.copyfile(FAKE, os.path.join(folder, name))
        os.chmod(os.path.join(folder, name), 0o755)


def make_signer(home):
    """A certificate with its key in the stand-in's personal store; its thumbprint."""
    store = os.path.join(home, "uMy")
    os.makedirs(store)
    for sub in ("root", "root-online"):
        os.makedirs(os.path.join(home, sub))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", os.path.join(store, "signer.key"), "-out", os.path.join(store, "signer.pem"),
                    "-subj", "/CN=" + SUBJECT, "-utf8", "-days", "30"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fp = subprocess.run(["openssl", "x509", "-in", os.path.join(store, "signer.pem"), "-noout", "-fingerprint",
                         "-sha1"], check=True, capture_output=True, text=True).stdout
    return "".join(c for c in fp.split("=", 1)[1] if c in "0123456789abcdefABCDEF").upper()


def clear_opt():
    for name in os.listdir("/opt"):
        p = os.path.join("/opt", name)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.remove(p)


def calls(home):
    try:
        with open(os.path.join(home, "calls.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def probe(exe, storage, env, method):
    r = subprocess.run([exe, "archive", storage, method, "[]"], env=env, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return {"error": "probe exit %d: %s" % (r.returncode, r.stderr.strip())}
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"error": "probe output: " + r.stdout + r.stderr}


def tools_of(answer):
    """The tools' part of the status answer."""
    value = answer.get("value")
    if not isinstance(value, dict):
        return answer
    return {k: value[k] for k in ("available", "name", "message") if k in value}


def inside(exe):
    if ARCH is None:
        check(False, "no architecture folder is known for " + platform.machine())
        return
    arch_dir = os.path.join(BIN, ARCH)
    common_dir = BIN
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=16m", "molvex-test-opt", "/opt"], check=True)
    root = tempfile.mkdtemp(prefix="molvex-release-tools-")
    try:
        home = os.path.join(root, "cpro-home")
        thumbprint = make_signer(home)
        # A folder with the stand-in that a release build must never look at.
        elsewhere = os.path.join(root, "elsewhere")
        install_tool(elsewhere)
        env = {
            "PATH": elsewhere + ":/usr/bin:/bin",
            "HOME": os.path.join(root, "home"),
            "FAKE_CPRO_HOME": home,
            "MOLVEX_TEST_CRYPTOPRO_DIR": elsewhere,
            "TZ": "UTC",
            "LANG": "C.UTF-8",
        }
        os.makedirs(env["HOME"])
        storage = os.path.join(root, "MolvexStorage")

        def layout_arch_only():
            install_tool(arch_dir)

        def layout_common_only():
            install_tool(common_dir)

        def layout_both():
            install_tool(arch_dir)
            install_tool(common_dir)

        def layout_plain_file():
            install_tool(arch_dir, ("certmgr",))
            with open(os.path.join(arch_dir, "cryptcp"), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(arch_dir, "cryptcp"), 0o644)
            install_tool(common_dir)

        def layout_folder():
            os.makedirs(os.path.join(arch_dir, "cryptcp"), mode=0o755)
            install_tool(arch_dir, ("certmgr",))
            install_tool(common_dir)

        def layout_certmgr_elsewhere():
            install_tool(arch_dir, ("cryptcp",))
            install_tool(common_dir, ("certmgr",))

        def layout_plain_file_only():
            os.makedirs(arch_dir)
            with open(os.path.join(arch_dir, "cryptcp"), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(arch_dir, "cryptcp"), 0o644)

        def layout_none():
            pass

        # name, layout, folder whose tools run (None: unavailable), certificate answer
        listed = [{"thumbprint": thumbprint, "subject": SUBJECT}]
        cases = [
            ("tools in the architecture's folder", layout_arch_only, arch_dir, listed),
            ("tools in the common folder only", layout_common_only, common_dir, listed),
            ("tools in both: the architecture's folder first", layout_both, arch_dir, listed),
            ("a non-executable cryptcp in the architecture's folder", layout_plain_file, common_dir, listed),
            ("a folder named cryptcp in the architecture's folder", layout_folder, common_dir, listed),
            ("certmgr only in another folder than cryptcp", layout_certmgr_elsewhere, arch_dir, NO_CERTMGR),
            ("only a non-executable cryptcp", layout_plain_file_only, None, INSTALL),
            ("no tools (PATH and the test variable name the stand-in)", layout_none, None, INSTALL),
        ]
        for name, layout, used, certificates in cases:
            clear_opt()
            if os.path.exists(os.path.join(home, "calls.jsonl")):
                os.remove(os.path.join(home, "calls.jsonl"))
            layout()
            answer = probe(exe, storage, env, "GetSignatureStatus")
            status = tools_of(answer)
            if used:
                check(status == {"available": True, "name": "КриптоПро CSP", "message": AVAILABLE},
                      f"{name}: the status says available ({status})")
            else:
                check(status == {"available": False, "name": "КриптоПро CSP", "message": INSTALL},
                      f"{name}: the status says unavailable with the install text ({status})")
                value = answer.get("value") or {}
                check(value.get("canSign") is False and value.get("signingMessage") == INSTALL,
                      f"{name}: signing is not offered, with the install text ({answer})")
            got = probe(exe, storage, env, "GetSignatureCertificates")
            if isinstance(certificates, list):
                rows = got.get("value")
                ok = isinstance(rows, list) and len(rows) == 1 and all(
                    rows[0].get(k) == v for k, v in certificates[0].items()) and "notAfter" in rows[0]
                check(ok, f"{name}: the stand-in's certificate is listed ({got})")
            else:
                check(got == {"error": certificates}, f"{name}: the certificate list says {certificates!r} ({got})")
            runs = calls(home)
            if used and isinstance(certificates, list):
                want = os.path.join(used, "certmgr")
                check(len(runs) == 1 and runs[0]["argv"][0] == want and runs[0]["cwd"] == used,
                      f"{name}: certmgr ran as {want} in its own folder ({runs})")
            else:
                check(runs == [], f"{name}: no tool ran ({runs})")
    finally:
        shutil.rmtree(root, ignore_errors=True)
        subprocess.run(["umount", "/opt"], check=False)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == INSIDE:
        inside(os.path.abspath(sys.argv[2]))
        finish()
        return
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    exe = os.path.abspath(sys.argv[1])
    if not (os.path.isfile(exe) and os.access(exe, os.X_OK)):
        print(f"no release probe at {exe}", file=sys.stderr)
        sys.exit(2)
    r = subprocess.run(namespace_command() + ["--", sys.executable, os.path.abspath(__file__), INSIDE, exe])
    sys.exit(r.returncode)


def namespace_command():
    """unshare with a private mount namespace: as root, else in a user
    namespace of its own where the kernel allows one, else through
    passwordless sudo."""
    private = ["unshare", "-m", "--propagation", "private"]
    if os.geteuid() == 0:
        return private
    own = private[:1] + ["-U", "--map-root-user"] + private[1:]
    if subprocess.run(own + ["--", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        return own
    if shutil.which("sudo") and subprocess.run(["sudo", "-n", "-E", "true"], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL).returncode == 0:
        return ["sudo", "-n", "-E"] + private
    print("a private mount namespace needs root, user namespaces or passwordless sudo", file=sys.stderr)
    sys.exit(2)


if __name__ == "__main__":
    main()
