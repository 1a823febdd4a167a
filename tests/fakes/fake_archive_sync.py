"""The laboratory server's archive sync endpoint, an extension of fake_service.py.

Loaded with "--extension fake_archive_sync" (TLS with "--cert/--key"); it
answers POST /api/laboratory/protocols/archivesync and is driven through the
control port:

  POST /archive/setup  {"accessCode": "code-1", "pageSize": 10,
                        "packages": [{"id": 1, "version": 1, "number": "A-1",
                                      "ack": 0, "damaged": false,
                                      "mismatch": false, "file": "protocol.pdf",
                                      "kind": "electronic", "size": 0,
                                      "unavailable": "<reason>"}],
                        "faults": [{"action": "heartbeat", "id": 3, "nth": 2,
                                    "status": 401, "truncate": true,
                                    "contentType": "text/html",
                                    "location": "https://elsewhere/",
                                    "raw": "<body>", "delay": 0.5}]}
      replaces the register, the binding and the counters. A package is
      built here as a valid archive package ZIP (manifest.json and one
      file, of the given kind); "damaged": its listed digest is wrong; "mismatch": its manifest
      carries another number; "unavailable": listed among the unavailable
      entries with that reason; "size": its file holds that many
      pseudo-random bytes, stored uncompressed (built once, at setup). A fault answers the nth call of an action
      (every call when "nth" is absent; "id" narrows "download"/"ack").
      "truncate": the download declares its full length but stops halfway.
      "length" (with "stall" seconds): a download head stating that length,
      then nothing for the stall, then the connection closed.
      "hold": true keeps the call waiting, before anything of it is done,
      until POST /archive/release; meanwhile "held" in the state counts it
      (a test copies the disk there, as a power cut would leave it).
  POST /archive/release  lets every held call go on.
  GET  /archive/state  {"heartbeats": n, "lists": n, "downloads": [id...], "held": n,
                        "acks": [[id, version]...], "completes": n, "enhances": n,
                        "token": bound token or null, "computerName": ...}
      Setup's "token" binds a device token at once.

Rules: a wrong "Access-Code" gets 401; the first heartbeat binds the
device token, another token later gets 409; "ack" raises the package's
acknowledged version; "list" pages by id after the cursor, with "total"
only when the request carries "X-Molvex-Archive-Total: 1".

The enhancement operation is a request with "X-MV-Archive-Operation:
enhance" and the body {"version": 1, "signature": <base64 DER>}; its faults
use the action name "enhance". It answers as the CryptoServer does
(fake_cryptoserver.py): {"version": 1, "newSign": <the long form>}.
"""
import base64
import hashlib
import io
import json
import random
import threading
import time
import zipfile

import fake_cryptoserver

ENDPOINT = "/api/laboratory/protocols/archivesync"
lock = threading.Lock()
state = {}
built = {}  # id -> the ZIP of a package with a "size"
released = threading.Condition(lock)
releases = [0]  # how many times held calls were let go, across setups


def reset(setup=None):
    setup = setup or {}
    state.clear()
    state.update({
        "accessCode": setup.get("accessCode", "code-1"),
        "pageSize": int(setup.get("pageSize", 10)),
        "packages": sorted((dict(p) for p in setup.get("packages", [])), key=lambda p: p["id"]),
        "faults": list(setup.get("faults", [])),
        "calls": {},
        "heartbeats": 0, "lists": 0, "downloads": [], "acks": [], "completes": 0,
        "enhances": 0, "token": setup.get("token"), "computerName": None,
        "held": 0,
    })
    built.clear()
    for p in state["packages"]:
        if p.get("size"):
            built[p["id"]] = package_zip(p)


reset()


def release_held():
    """Lets every held call go on; called with the lock held."""
    releases[0] += 1
    released.notify_all()


def file_content(p):
    """The bytes of the one file of package p."""
    if p.get("size"):
        return random.Random(p["id"] * 1000003 + p["version"]).randbytes(int(p["size"]))
    return ("Протокол %s, версия %d\n" % (p["number"], p["version"])).encode() * 20


def package_zip(p):
    if p["id"] in built:
        return built[p["id"]]
    content = file_content(p)
    method = zipfile.ZIP_STORED if p.get("size") else zipfile.ZIP_DEFLATED
    name = p.get("file", "protocol.pdf")
    digest = hashlib.sha256(content).hexdigest()
    if p.get("damaged"):
        digest = hashlib.sha256(content + b"x").hexdigest()
    manifest = {
        "number": p["number"] + ("-другой" if p.get("mismatch") else ""),
        "title": "Протокол испытаний " + p["number"],
        "version": p["version"],
        "files": [{"path": name, "sha256": digest, "kind": p.get("kind", "electronic")}],
        "sourceId": p["id"],
    }
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        z.writestr("manifest.json", json.dumps(manifest, ensure_ascii=False))
        z.writestr(name, content)
    return buf.getvalue()


def reply(handler, status, data, ctype="application/json", headers=None, length=None, close=False):
    handler.send_response(status)
    handler.send_header("Content-Type", ctype)
    for k, v in (headers or {}).items():
        handler.send_header(k, v)
    handler.send_header("Content-Length", str(len(data) if length is None else length))
    if close:
        handler.send_header("Connection", "close")
        handler.close_connection = True
    handler.end_headers()
    handler.wfile.write(data)
    handler.wfile.flush()


def reply_json(handler, value, status=200):
    reply(handler, status, json.dumps(value, ensure_ascii=False).encode())


def fault_for(action, item_id, nth):
    for f in state["faults"]:
        if f.get("action") != action:
            continue
        if "id" in f and f["id"] != item_id:
            continue
        if "nth" in f and f["nth"] != nth:
            continue
        if "from" in f and nth < f["from"]:
            continue
        return f
    return None


def now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def handle(handler, method, path, query, body):
    if path != ENDPOINT:
        return False
    if method != "POST":
        reply_json(handler, {"reason": "method"}, 405)
        return True
    try:
        req = json.loads(body)
    except ValueError:
        reply_json(handler, {"reason": "bad json"}, 400)
        return True
    operation = handler.headers.get("X-MV-Archive-Operation")
    action = req.get("action") if isinstance(req, dict) else None
    if operation is not None:
        action = operation if operation == "enhance" else None
    item_id = req.get("id")
    with lock:
        calls = state["calls"]
        calls[action] = calls.get(action, 0) + 1
        fault = fault_for(action, item_id, calls[action])
        code_ok = handler.headers.get("Access-Code") == state["accessCode"]
        token = handler.headers.get("X-MV-Archive-Device-Token")
    if fault and fault.get("hold"):
        with lock:
            state["held"] += 1
            generation = releases[0]
            released.wait_for(lambda: releases[0] != generation, timeout=120)
    if fault:
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if "status" in fault or "raw" in fault or "contentType" in fault:
            headers = {"Location": fault["location"]} if "location" in fault else None
            data = fault.get("raw", json.dumps({"reason": "scripted"})).encode()
            reply(handler, int(fault.get("status", 200)), data, fault.get("contentType", "application/json"), headers)
            return True
    if not code_ok:
        reply_json(handler, {"reason": "access code"}, 401)
        return True
    with lock:
        if state["token"] is not None and token != state["token"]:
            reply_json(handler, {"reason": "another device"}, 409)
            return True
        if action == "heartbeat":
            state["heartbeats"] += 1
            if state["token"] is None:
                state["token"] = token
            state["computerName"] = req.get("computerName")
            reply_json(handler, {"ok": True, "deviceV": 1, "receivedAt": now()})
            return True
        if action == "list":
            state["lists"] += 1
            after = int(req.get("after", 0))
            rest = [p for p in state["packages"] if p["id"] > after]
            page = rest[:state["pageSize"]]
            more = len(rest) > len(page)
            out = {
                "items": [{"id": p["id"], "version": p["version"], "number": p["number"],
                           "acknowledgedVersion": p.get("ack", 0)}
                          for p in page if not p.get("unavailable")],
                "unavailable": [{"id": p["id"], "version": p["version"], "number": p["number"],
                                 "reason": p["unavailable"]}
                                for p in page if p.get("unavailable")],
                "next": page[-1]["id"] if page else after,
                "more": more,
            }
            if handler.headers.get("X-Molvex-Archive-Total") == "1":
                out["total"] = len(state["packages"])
            reply_json(handler, out)
            return True
        if action == "enhance":
            state["enhances"] += 1
            if list(req) != ["version", "signature"] or req["version"] != 1:
                reply_json(handler, {"reason": "bad request"}, 400)
                return True
        elif action == "download":
            state["downloads"].append(item_id)
            found = [p for p in state["packages"] if p["id"] == item_id and p["version"] == req.get("version")]
            if not found or found[0].get("unavailable"):
                reply_json(handler, {"reason": "no package"}, 404)
                return True
            data = package_zip(found[0])
        elif action == "ack":
            state["acks"].append([item_id, req.get("version")])
            for p in state["packages"]:
                if p["id"] == item_id:
                    p["ack"] = max(p.get("ack", 0), int(req.get("version", 0)))
            reply_json(handler, {"ok": True, "receivedAt": now()})
            return True
        elif action == "complete":
            state["completes"] += 1
            reply_json(handler, {"ok": True, "receivedAt": now()})
            return True
        else:
            reply_json(handler, {"reason": "unknown action"}, 400)
            return True
    if action == "enhance":
        try:
            der = base64.b64decode(req["signature"], validate=True)
            signed = fake_cryptoserver.enhance(der)
        except (ValueError, TypeError, IndexError):
            reply_json(handler, {"reason": "bad signature"}, 400)
            return True
        reply_json(handler, {"version": 1, "newSign": base64.b64encode(signed).decode()})
        return True
    if fault and "length" in fault:
        handler.send_response(200)
        handler.send_header("Content-Type", "application/zip")
        handler.send_header("Content-Length", str(int(fault["length"])))
        handler.end_headers()
        handler.wfile.flush()
        time.sleep(float(fault.get("stall", 0)))
        handler.close_connection = True
        return True
    if fault and fault.get("truncate"):
        reply(handler, 200, data[:len(data) // 2], "application/zip", length=len(data), close=True)
        return True
    reply(handler, 200, data, "application/zip")
    return True


def control(handler, method, path, body):
    if path == "/archive/setup" and method == "POST":
        with lock:
            release_held()
            reset(json.loads(body or b"{}"))
        reply_json(handler, {})
        return True
    if path == "/archive/release" and method == "POST":
        with lock:
            release_held()
        reply_json(handler, {})
        return True
    if path == "/archive/state":
        with lock:
            out = {k: state[k] for k in ("heartbeats", "lists", "downloads", "acks", "completes", "enhances",
                                         "token", "computerName", "held")}
        reply_json(handler, out)
        return True
    return False


def clear():
    with lock:
        reset()


def cleanup():
    fake_cryptoserver.cleanup()
