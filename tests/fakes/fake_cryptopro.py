#!/usr/bin/python3 -I
"""A stand-in for the signature tools cryptcp and certmgr, for tests.

Laid out under both names; the name it was started as decides which tool it
is. It makes and checks real detached CMS signatures with the openssl
command line and answers as the tools do: a result line
"[ErrorCode: 0x%08X]" last, and the exit status.

Its state lives in $FAKE_CPRO_HOME (else <tool folder>/fake-home):
  uMy/<name>.pem       the personal store; <name>.key beside it links the key
  root/*.pem           roots trusted with local data only
  root-online/*.pem    roots trusted only when network checks are allowed
  tsa-ca.pem           the root of the time-stamp service
  control.json         switches per operation: {"verify": {...}} or a list
                       of such objects, used by the operation's runs in turn
                       (the last one repeats)
  calls.jsonl          one line per run: tool, argv, cwd, op, code, exit
  grandchild.pid       the process a holdPipe switch left running

Switches: code and exit (instead of doing the work), noResultLine,
lowercase, trailing (text after the bracket), extraLines (printed before
the result line), flood (bytes of output), holdPipe (seconds a grandchild
keeps the output open), sleep (seconds before anything), and for signing
writeNothing, writeEmpty, writeSymlink, writeFifo, writeBase64 and
writeAttached (the document inside the signature). The
listing takes "blocks": more certificates after the store's, each
{"subject", "thumbprint", "notBefore", "notAfter", "key"} printed as given
(a missing one leaves its line out).
"""

import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

from asn1crypto import cms, core, pem, x509

OK = 0
NO_KEY = 0x2000012D
MISMATCH = 0x80091007
UNREADABLE = 0x8009310B
UNTRUSTED = 0x20000133
NO_LONG_FORM = 0x200001F9
EMPTY_STORE = 0x80092004
TSA_UNREACHABLE = 0xE0000001

TIME_STAMP_TOKEN = "1.2.840.113549.1.9.16.2.14"
LONG_FORM_MARKER = "2.25"

tool = os.path.basename(sys.argv[0])
tool_dir = os.path.dirname(os.path.abspath(sys.argv[0]))
home = os.environ.get("FAKE_CPRO_HOME") or os.path.join(tool_dir, "fake-home")
args = sys.argv[1:]


def home_path(*parts):
    return os.path.join(home, *parts)


def log(op, code, exit_status):
    entry = {"tool": tool, "argv": sys.argv, "cwd": os.getcwd(), "op": op, "code": code, "exit": exit_status}
    os.makedirs(home, exist_ok=True)
    with open(home_path("calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def runs_of(op):
    try:
        with open(home_path("calls.jsonl")) as f:
            return sum(1 for line in f if json.loads(line).get("op") == op)
    except FileNotFoundError:
        return 0


def action_for(op):
    try:
        with open(home_path("control.json")) as f:
            control = json.load(f)
    except FileNotFoundError:
        return {}
    a = control.get(op, {})
    if isinstance(a, list):
        if not a:
            return {}
        a = a[min(runs_of(op), len(a) - 1)]
    return a


def classify():
    """The operation and its named arguments, or None for any other list."""
    if "certmgr" in tool:
        return ("certmgr-list", {}) if args == ["-list", "-store", "uMy"] else None
    verify = ["-verify", "-detached", "-verall"]
    forms = {
        "verify": verify + ["-errchain", "-nonet"],
        "verify-online": verify + ["-errchain"],
        "integrity": verify + ["-nochain", "-nocades", "-nonet"],
        "verify-xlong": verify + ["-xlongtype1"],
    }
    for op, head in forms.items():
        if len(args) == len(head) + 2 and args[: len(head)] == head:
            return op, {"data": args[-2], "sig": args[-1]}
    tail = ["-cert", "-strict", "-umy", "-1", "-errchain", "-thumbprint"]
    bes = ["-sign", "-detached", "-cadesbes", "-der"] + tail
    if len(args) == len(bes) + 3 and args[: len(bes)] == bes:
        return "sign-bes", {"thumbprint": args[-3], "data": args[-2], "out": args[-1]}
    xlong = ["-sign", "-detached", "-xlongtype1", "-cadestsa"]
    if (len(args) == len(xlong) + 1 + 1 + len(tail) + 3 and args[: len(xlong)] == xlong
            and args[5] == "-stampchaincheck" and args[6 : 6 + len(tail)] == tail):
        return "sign-xlong", {"tsa": args[4], "thumbprint": args[-3], "data": args[-2], "out": args[-1]}
    return None


def openssl(*argv, data=None):
    return subprocess.run(["openssl", *argv], input=data, capture_output=True)


def read_der(path):
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:1] == b"\x30":
        return raw
    try:
        return base64.b64decode(b"".join(raw.split()), validate=True)
    except ValueError:
        return raw


def pems(folder):
    try:
        names = sorted(os.listdir(home_path(folder)))
    except FileNotFoundError:
        return []
    return [home_path(folder, n) for n in names if n.endswith(".pem")]


def load_cert(path):
    with open(path, "rb") as f:
        data = f.read()
    if pem.detect(data):
        _, _, data = pem.unarmor(data)
    return x509.Certificate.load(data)


def signer_info(der):
    info = cms.ContentInfo.load(der)
    return info, info["content"]["signer_infos"][0]


def verify(op, data, sig, tmp):
    der = read_der(sig)
    sig_der = os.path.join(tmp, "sig.der")
    with open(sig_der, "wb") as f:
        f.write(der)
    base = ["cms", "-verify", "-binary", "-inform", "DER", "-in", sig_der, "-content", data, "-out", os.devnull]
    if openssl("cms", "-cmsout", "-inform", "DER", "-in", sig_der, "-noout").returncode != 0:
        return UNREADABLE
    if openssl(*base, "-noverify").returncode != 0:
        return MISMATCH
    if op == "integrity":
        return OK
    roots = pems("root") + ([] if op == "verify" else pems("root-online"))
    if not roots:
        return UNTRUSTED
    bundle = os.path.join(tmp, "roots.pem")
    with open(bundle, "wb") as out:
        for r in roots:
            with open(r, "rb") as f:
                out.write(f.read())
    if openssl(*base, "-CAfile", bundle, "-purpose", "any").returncode != 0:
        return UNTRUSTED
    if op == "verify-xlong":
        _, si = signer_info(der)
        found = {}
        if si["unsigned_attrs"].native is not None:
            for attr in si["unsigned_attrs"]:
                found[attr["type"].dotted] = attr
        if TIME_STAMP_TOKEN not in found or LONG_FORM_MARKER not in found:
            return NO_LONG_FORM
        token = os.path.join(tmp, "token.der")
        with open(token, "wb") as f:
            f.write(found[TIME_STAMP_TOKEN]["values"][0].dump())
        value = os.path.join(tmp, "value.bin")
        with open(value, "wb") as f:
            f.write(si["signature"].native)
        if not os.path.exists(home_path("tsa-ca.pem")):
            return NO_LONG_FORM
        r = openssl("ts", "-verify", "-data", value, "-in", token, "-token_in", "-CAfile", home_path("tsa-ca.pem"))
        if r.returncode != 0:
            return NO_LONG_FORM
    return OK


def find_signer(thumbprint):
    for p in pems("uMy"):
        cert = load_cert(p)
        if hashlib.sha1(cert.dump()).hexdigest().upper() == thumbprint.upper():
            key = p[: -len(".pem")] + ".key"
            return (p, key) if os.path.exists(key) else None
    return None


def time_stamp(url, value, tmp):
    query = os.path.join(tmp, "query.tsq")
    value_file = os.path.join(tmp, "value.bin")
    with open(value_file, "wb") as f:
        f.write(value)
    if openssl("ts", "-query", "-data", value_file, "-sha256", "-cert", "-out", query).returncode != 0:
        return None
    with open(query, "rb") as f:
        body = f.read()
    req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/timestamp-query"})
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            reply = resp.read()
    except OSError:
        return None
    reply_file = os.path.join(tmp, "reply.tsr")
    with open(reply_file, "wb") as f:
        f.write(reply)
    token = os.path.join(tmp, "token.der")
    if openssl("ts", "-reply", "-in", reply_file, "-token_out", "-out", token).returncode != 0:
        return None
    with open(token, "rb") as f:
        return f.read()


def sign(op, a, action, tmp):
    signer = find_signer(a["thumbprint"])
    if signer is None:
        return NO_KEY
    pem_path, key = signer
    out = a["out"]
    if action.get("writeNothing"):
        return OK
    if action.get("writeEmpty"):
        open(out, "wb").close()
        return OK
    if action.get("writeSymlink"):
        os.symlink(a["data"], out)
        return OK
    if action.get("writeFifo"):
        os.mkfifo(out, 0o600)
        return OK
    staged = os.path.join(tmp, "signature.der")
    attached = ["-nodetach"] if action.get("writeAttached") else []
    r = openssl("cms", "-sign", "-binary", "-cades", "-md", "sha256", *attached, "-in", a["data"], "-signer",
                pem_path, "-inkey", key, "-outform", "DER", "-out", staged)
    if r.returncode != 0:
        return NO_KEY
    with open(staged, "rb") as f:
        der = f.read()
    if op == "sign-xlong":
        info, si = signer_info(der)
        token = time_stamp(a["tsa"], si["signature"].native, tmp)
        if token is None:
            return TSA_UNREACHABLE
        attrs = [
            cms.CMSAttribute({"type": "signature_time_stamp_token", "values": [cms.ContentInfo.load(token)]}),
            cms.CMSAttribute({"type": LONG_FORM_MARKER, "values": [core.Null()]}),
        ]
        si["unsigned_attrs"] = cms.CMSAttributes(attrs)
        der = info.dump(force=True)
    if action.get("writeBase64"):
        text = base64.b64encode(der).decode()
        der = "".join(text[i : i + 64] + "\n" for i in range(0, len(text), 64)).encode()
    with open(out, "wb") as f:
        f.write(der)
    return OK


def extra_block(n, b):
    lines = [f"{n}-------", "Issuer              : CN=Stand-in CA"]
    for key, name in (("subject", "Subject"), ("thumbprint", "SHA1 Thumbprint"),
                      ("notBefore", "Not valid before"), ("notAfter", "Not valid after"),
                      ("key", "PrivateKey Link")):
        if key in b:
            lines.append(f"{name:<20}: {b[key]}")
    return "\n".join(lines)


def list_store(action):
    blocks = []
    for n, p in enumerate(pems("uMy"), 1):
        cert = load_cert(p)
        parts = []
        for rdn in cert.subject.chosen:
            for attr in rdn:
                name = {"common_name": "CN", "organization_name": "O", "country_name": "C"}.get(
                    attr["type"].native, attr["type"].dotted)
                value = str(attr["value"].native)
                if any(c in value for c in ',"'):
                    value = '"' + value.replace('"', '""') + '"'
                parts.append(f"{name}={value}")
        validity = cert["tbs_certificate"]["validity"]
        fmt = "%d/%m/%Y %H:%M:%S UTC"
        linked = os.path.exists(p[: -len(".pem")] + ".key")
        blocks.append("\n".join([
            f"{n}-------",
            f"Issuer              : {cert.issuer.human_friendly}",
            f"Subject             : {', '.join(parts)}",
            f"SHA1 Thumbprint     : {hashlib.sha1(cert.dump()).hexdigest()}",
            f"Not valid before    : {validity['not_before'].native.strftime(fmt)}",
            f"Not valid after     : {validity['not_after'].native.strftime(fmt)}",
            f"PrivateKey Link     : {'Yes' if linked else 'No'}",
        ]))
    for b in action.get("blocks", []):
        blocks.append(extra_block(len(blocks) + 1, b))
    if not blocks:
        return EMPTY_STORE, ""
    return OK, "Certmgr 1.1 (c) stand-in\n=============================================================================\n" + \
        "\n".join(blocks) + "\n=============================================================================\n"


def main():
    sys.stdout.reconfigure(encoding="utf-8")
    found = classify()
    if found is None:
        print("unexpected arguments", flush=True)
        log(None, None, 2)
        return 2
    op, a = found
    action = action_for(op)
    if action.get("sleep"):
        time.sleep(float(action["sleep"]))
    listing = ""
    if "code" in action:
        code = action["code"]
        code = int(code, 16) if isinstance(code, str) else int(code)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            if op == "certmgr-list":
                code, listing = list_store(action)
            elif op.startswith("sign"):
                code = sign(op, a, action, tmp)
            else:
                code = verify(op, a["data"], a["sig"], tmp)
    exit_status = int(action.get("exit", 0 if code == OK else 1))
    out = sys.stdout
    out.write(listing)
    for line in action.get("extraLines", []):
        out.write(line + "\n")
    flood = int(action.get("flood", 0))
    while flood > 0:
        chunk = min(flood, 65536)
        out.write("x" * (chunk - 1) + "\n")
        flood -= chunk
    if not action.get("noResultLine"):
        digits = f"{code:08x}" if action.get("lowercase") else f"{code:08X}"
        out.write(f"[ErrorCode: 0x{digits}]{action.get('trailing', '')}\n")
    out.flush()
    if action.get("holdPipe"):
        child = subprocess.Popen(["sleep", str(action["holdPipe"])], stdin=subprocess.DEVNULL)
        with open(home_path("grandchild.pid"), "w") as f:
            f.write(str(child.pid))
    log(op, code, exit_status)
    return exit_status


if __name__ == "__main__":
    sys.exit(main())
