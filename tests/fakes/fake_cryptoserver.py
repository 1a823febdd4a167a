"""A laboratory's CryptoServer enhancing detached signatures, an extension of fake_service.py.

Loaded with "--extension fake_cryptoserver" (TLS with "--cert/--key" of
make_test_ca.py; the test CA beside them signs its time-stamp certificate).
It answers POST /cryptoserver/enhance: a body {"version": 1, "signature":
<base64 DER>} with the right "Access-Code" gets {"version": 1, "newSign":
<base64>}, the signature with a real RFC 3161 time stamp (openssl ts) over
its signature value spliced in as an unsigned attribute and the CA
certificate added; every other byte stays as it came. A wrong code gets
401, another body 400. Driven through the control port:

  POST /cryptoserver/setup  {"accessCode": "cs-code", "status": 429,
                             "statusFrom": n, "location": "https://elsewhere/",
                             "mode": "<switch>", "delay": seconds}
  GET  /cryptoserver/state  {"requests": n}

Modes: "extraKey", "version2", "emptyNewSign", "lineBroken" (newSign in
64-character lines), "signatureValue", "signedAttribute",
"digestAlgorithm" (that part of the signature changed), "unenhanced" (the
signature sent back as it came), "oversized" (a body past the client's
limit). "status" answers every request with that status (and "location"), or
only the n-th request and every later one when "statusFrom" is given.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
import cms_splice  # noqa: E402

ENDPOINT = "/cryptoserver/enhance"
TIME_STAMP_TOKEN = "1.2.840.113549.1.9.16.2.14"
LONG_FORM_MARKER = "2.25"  # what the tools' stand-in takes for the long form's references
SHA384 = "2.16.840.1.101.3.4.2.2"
OVERSIZED = 22_370_649 + 16

lock = threading.Lock()
state = {}
work = None  # made on the first enhancement


def reset(setup=None):
    setup = setup or {}
    state.clear()
    state.update({"accessCode": setup.get("accessCode", "cs-code"), "status": setup.get("status"),
                  "statusFrom": int(setup.get("statusFrom", 1)), "location": setup.get("location"),
                  "mode": setup.get("mode", ""),
                  "delay": float(setup.get("delay", 0)), "requests": 0})


reset()


def ca_dir():
    args = sys.argv
    for i, a in enumerate(args):
        if a == "--cert" and i + 1 < len(args):
            return os.path.dirname(os.path.abspath(args[i + 1]))
    raise RuntimeError("fake_cryptoserver needs --cert")


def openssl(*args):
    subprocess.run(["openssl", *args], cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def tsa_ready():
    """The time-stamp certificate (critical timeStamping usage) and openssl ts configuration."""
    global work
    if work is None:
        work = tempfile.mkdtemp(prefix="fake-cryptoserver-")
    if os.path.exists(os.path.join(work, "tsa.cnf")):
        return
    ca = ca_dir()
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "tsa.key",
            "-out", "tsa.csr", "-subj", "/CN=Molvex test CryptoServer TSA")
    with open(os.path.join(work, "tsa.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=critical,timeStamping\n")
    openssl("x509", "-req", "-in", "tsa.csr", "-CA", os.path.join(ca, "ca.pem"), "-CAkey",
            os.path.join(ca, "ca.key"), "-CAcreateserial", "-CAserial", os.path.join(work, "ca.srl"),
            "-out", "tsa.pem", "-days", "30", "-extfile", "tsa.ext")
    with open(os.path.join(work, "serial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(work, "tsa.cnf.tmp"), "w") as f:
        f.write(f"""[ tsa ]
default_tsa = fake
[ fake ]
dir = {work}
serial = $dir/serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
certs = {os.path.join(ca, "ca.pem")}
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
""")
    os.replace(os.path.join(work, "tsa.cnf.tmp"), os.path.join(work, "tsa.cnf"))


def time_stamp(value):
    """A time-stamp token (a ContentInfo) over value."""
    with tempfile.TemporaryDirectory(dir=work) as tmp:
        data = os.path.join(tmp, "value.bin")
        with open(data, "wb") as f:
            f.write(value)
        query = os.path.join(tmp, "query.tsq")
        token = os.path.join(tmp, "token.der")
        openssl("ts", "-query", "-data", data, "-sha256", "-cert", "-out", query)
        openssl("ts", "-reply", "-config", os.path.join(work, "tsa.cnf"), "-queryfile", query, "-token_out",
                "-out", token)
        with open(token, "rb") as f:
            return f.read()


def pem_der(path):
    with open(path, "rb") as f:
        lines = f.read().splitlines()
    return base64.b64decode(b"".join(l for l in lines if not l.startswith(b"-----")))


def enhance(der, mode=""):
    """The long form of der; mode changes what a faithful service keeps."""
    if mode == "unenhanced":
        return der
    with lock:
        tsa_ready()
    s = cms_splice.Signature(der)
    s.add_certificates(pem_der(os.path.join(ca_dir(), "ca.pem")))
    s.add_unsigned(cms_splice.attribute(TIME_STAMP_TOKEN, time_stamp(s.signature_value())),
                   cms_splice.attribute(LONG_FORM_MARKER, b"\x05\x00"))
    if mode == "signatureValue":
        s.set_signature_value(s.flip_last_byte(s.signature_value()))
    elif mode == "signedAttribute":
        i = next(i for i, f in enumerate(s.signer) if f[0] == cms_splice.SIGNED_ATTRS)
        s.signer[i] = s.flip_last_byte(s.signer[i])
    elif mode == "digestAlgorithm":
        s.fields[1] = cms_splice.encode(cms_splice.SET,
                                        cms_splice.encode(cms_splice.SEQUENCE, cms_splice.oid(SHA384)))
    return s.dump()


def reply_json(handler, status, value, extra_headers=None):
    data = json.dumps(value).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    for k, v in (extra_headers or {}).items():
        handler.send_header(k, v)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def answer(handler, body, mode):
    """The reply to an accepted enhancement request; False for a bad body."""
    try:
        req = json.loads(body)
        der = base64.b64decode(req["signature"], validate=True)
    except (ValueError, KeyError, TypeError):
        return False
    if not isinstance(req, dict) or list(req) != ["version", "signature"] or req["version"] != 1:
        return False
    if mode == "oversized":
        data = b'{"version":1,"newSign":"' + b"A" * OVERSIZED + b'"}'
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
        return True
    text = base64.b64encode(enhance(der, mode)).decode()
    out = {"version": 1, "newSign": text}
    if mode == "extraKey":
        out["note"] = "extra"
    elif mode == "version2":
        out["version"] = 2
    elif mode == "emptyNewSign":
        out["newSign"] = ""
    elif mode == "lineBroken":
        out["newSign"] = "\n".join(text[i : i + 64] for i in range(0, len(text), 64))
    reply_json(handler, 200, out)
    return True


def handle(handler, method, path, query, body):
    if path != ENDPOINT:
        return False
    with lock:
        state["requests"] += 1
        setup = dict(state)
    if setup["delay"]:
        time.sleep(setup["delay"])
    if setup["status"] and setup["requests"] >= setup["statusFrom"]:
        headers = {"Location": setup["location"]} if setup["location"] else None
        reply_json(handler, int(setup["status"]), {"reason": "scripted"}, headers)
        return True
    if method != "POST":
        reply_json(handler, 405, {"reason": "method"})
        return True
    if handler.headers.get("Access-Code") != setup["accessCode"]:
        reply_json(handler, 401, {"reason": "access code"})
        return True
    if not answer(handler, body, setup["mode"]):
        reply_json(handler, 400, {"reason": "bad request"})
    return True


def control(handler, method, path, body):
    if path == "/cryptoserver/setup" and method == "POST":
        with lock:
            reset(json.loads(body or b"{}"))
        reply_json(handler, 200, {})
        return True
    if path == "/cryptoserver/state":
        with lock:
            out = {"requests": state["requests"]}
        reply_json(handler, 200, out)
        return True
    return False


def clear():
    with lock:
        reset()


def cleanup():
    """Removes the work folder with the time-stamp keys."""
    global work
    with lock:
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)
            work = None
