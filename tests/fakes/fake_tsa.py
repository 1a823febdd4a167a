"""A time-stamp service (RFC 3161), an extension of fake_service.py.

Loaded with "--extension fake_tsa" (TLS with "--cert/--key" of
make_test_ca.py). Its certificate is the CryptoServer fake's time-stamp
certificate (fake_cryptoserver.py): issued by the test CA beside the
server certificate, with a critical timeStamping extended key usage, which
`openssl ts -verify` requires. It answers POST /tsa: a time-stamp query
gets the reply of `openssl ts -reply` as "application/timestamp-reply"; a
body that is no query gets 400. Driven through the control port:

  POST /tsa/setup  {"status": 503}   every query answered with that status
  GET  /tsa/state  {"requests": n}
"""
import json
import os
import subprocess
import tempfile
import threading

import fake_cryptoserver

ENDPOINT = "/tsa"
lock = threading.Lock()  # openssl ts -reply keeps its serial number in a file
state = {"status": None, "requests": 0}


def reply(query):
    """The DER reply to a query, or None when openssl refuses it."""
    with fake_cryptoserver.lock:
        fake_cryptoserver.tsa_ready()
        work = fake_cryptoserver.work
    with lock, tempfile.TemporaryDirectory(dir=work) as tmp:
        q = os.path.join(tmp, "query.tsq")
        with open(q, "wb") as f:
            f.write(query)
        out = os.path.join(tmp, "reply.tsr")
        try:
            fake_cryptoserver.openssl("ts", "-reply", "-config", os.path.join(work, "tsa.cnf"), "-queryfile", q,
                                      "-out", out)
        except subprocess.CalledProcessError:
            return None
        with open(out, "rb") as f:
            return f.read()


def send(handler, status, data, ctype):
    handler.send_response(status)
    handler.send_header("Content-Type", ctype)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def handle(handler, method, path, query, body):
    if path != ENDPOINT:
        return False
    with lock:
        state["requests"] += 1
        status = state["status"]
    if status:
        send(handler, int(status), b"scripted", "text/plain")
        return True
    if method != "POST":
        send(handler, 405, b"method", "text/plain")
        return True
    answer = reply(body) if body else None
    if answer is None:
        send(handler, 400, b"not a time-stamp query", "text/plain")
    else:
        send(handler, 200, answer, "application/timestamp-reply")
    return True


def control(handler, method, path, body):
    if path == "/tsa/setup" and method == "POST":
        setup = json.loads(body or b"{}")
        with lock:
            state["status"] = setup.get("status")
        send(handler, 200, b"{}", "application/json")
        return True
    if path == "/tsa/state":
        with lock:
            out = json.dumps({"requests": state["requests"]}).encode()
        send(handler, 200, out, "application/json")
        return True
    return False


def clear():
    with lock:
        state.update({"status": None, "requests": 0})


def cleanup():
    fake_cryptoserver.cleanup()
