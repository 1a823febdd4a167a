"""The backup endpoint of a laboratory server ("Rendix Sync" version 2), an
extension of fake_service.py.

Loaded with "--extension fake_rendix_sync" (TLS with "--cert/--key"); it
answers POST /api/system/sys/backup and is driven through the control port:

  POST /rendix/setup  {"accessCode": "code-1", "fileHashes": true,
                       "tree": [{"path": "a.txt", "size": 3, "mtime": 1700000000,
                                 "sha256": "<hex>"}],
                       "databaseBackup": {...} or null, "listPolls": 0,
                       "faults": [{"action": "finish", "nth": 1,
                                   "status": 503, "location": "https://x/",
                                   "delay": 20, "size": 8388608,
                                   "ok": false, "syncV": 1, "sidLength": 15,
                                   "upperMembers": true}]}
      replaces the state. A fault changes the nth call of an action (every
      call without "nth"): "status" answers with that status (and a
      Location header with "location"); "delay" stalls before answering;
      "size" pads the reply to exactly that many bytes; "ok", "syncV" and
      "sidLength" change the receipt; "upperMembers" writes the member
      names in upper case. "listPolls": how many "checkList" calls answer
      "finish" false first.
      "list": text of "backup.json" in place of the one built from the tree;
      "listEntries": [{"name": "backup.json", "text": "...",
                       "symlink": true}] the list ZIP's entries instead.
      "getListFile" answers a ZIP of "backup.json" built from the tree
      (folders implied by the paths, mtime 1700000000).
  GET  /rendix/state  {"calls": {action: n}, "actions": [...], "sids": [...],
                       "errors": [conformance errors]}
  POST /rendix/encode {"value": <JSON>} -> {"text": ..., "digest": ...}
      the fake's own protocol encoding of a value and its SHA-256.

Conformance: every request must carry "Content-Type: application/json", a
compact body (what the fake's compact encoding with HTML escapes gives back
byte for byte), an "action", and a "sid" exactly when a session exists
(none for "check" and "getList"); anything else is recorded in "errors".
A wrong "Access-Code" gets 403.
"""
import hashlib
import io
import json
import posixpath
import random
import string
import threading
import time
import zipfile

ENDPOINT = "/api/system/sys/backup"
lock = threading.Lock()
state = {}


def reset(setup=None):
    setup = setup or {}
    state.clear()
    state.update({
        "accessCode": setup.get("accessCode", "code-1"),
        "fileHashes": bool(setup.get("fileHashes", True)),
        "tree": list(setup.get("tree", [])),
        "databaseBackup": setup.get("databaseBackup"),
        "listPolls": int(setup.get("listPolls", 0)),
        "list": setup.get("list"),
        "listEntries": setup.get("listEntries"),
        "faults": list(setup.get("faults", [])),
        "calls": {}, "actions": [], "sids": [], "errors": [],
    })


reset()


def protocol_json(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    text = text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")
    return text.replace("/", "\\/")


def request_json(value):
    """The client's request encoding: compact, HTML characters escaped."""
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    text = text.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def fault_for(action, nth):
    for f in state["faults"]:
        if f.get("action") != action:
            continue
        if "nth" in f and f["nth"] != nth:
            continue
        return f
    return None


def send(handler, status, data, headers=None):
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    for k, v in (headers or {}).items():
        handler.send_header(k, v)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)
    handler.wfile.flush()


def list_tree(tree):
    """The tree as the nested entries of "backup.json"."""
    top, folders = [], {}

    def children_of(folder):
        if folder == "":
            return top
        if folder not in folders:
            node = {"path": folder, "size": 0, "mtime": 1700000000, "is_dir": True, "children": []}
            folders[folder] = node
            children_of(posixpath.dirname(folder)).append(node)
        return folders[folder]["children"]

    for f in tree:
        if f.get("is_dir"):
            children_of(f["path"])
            continue
        children_of(posixpath.dirname(f["path"])).append(
            {"path": f["path"], "size": f["size"], "mtime": f["mtime"], "is_dir": False, "children": []})
    return top


def list_zip():
    entries = state["listEntries"]
    if entries is None:
        text = state["list"] if state["list"] is not None else json.dumps(list_tree(state["tree"]))
        entries = [{"name": "backup.json", "text": text}]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = (0o120777 if e.get("symlink") else 0o100644) << 16
            z.writestr(info, e.get("text", ""))
    return out.getvalue()


def send_zip(handler, data):
    handler.send_response(200)
    handler.send_header("Content-Type", "application/zip")
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)
    handler.wfile.flush()


def error(text):
    state["errors"].append(text)


def answer(action, req):
    sid = state["sids"][-1] if state["sids"] else ""
    receipt = {"ok": True, "syncV": 2, "sid": sid}
    if action == "check":
        return {"ok": True, "syncV": 2}
    if action == "getList":
        new = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(16))
        state["sids"].append(new)
        out = {"ok": True, "syncV": 2, "sid": new, "fileHashes": state["fileHashes"]}
        if req.get("forceFreshDump") is True:
            out["forceFreshDump"] = True
        return out
    if action == "checkList":
        done = state["calls"]["checkList"] > state["listPolls"]
        out = dict(receipt, finish=done)
        if state["databaseBackup"] is not None:
            out["databaseBackup"] = state["databaseBackup"]
        return out
    if action == "getFileHashes":
        tree = {f["path"]: f for f in state["tree"]}
        files = []
        for item in req.get("items", []):
            f = tree.get(item.get("path"))
            files.append({"path": item.get("path"), "size": item.get("size"), "mtime": item.get("mtime"),
                          "sha256": f.get("sha256", "") if f else ""})
        return dict(receipt, files=files)
    if action == "plan":
        return dict(receipt, digest=req.get("digest", ""), batches=req.get("batches"), files=req.get("files"))
    if action == "finish":
        out = dict(receipt, status="ok")
        if state["databaseBackup"] is not None:
            out["databaseBackup"] = state["databaseBackup"]
        return out
    return None


def apply_fault(out, fault):
    if fault is None:
        return out
    for k in ("ok", "syncV"):
        if k in fault:
            out[k] = fault[k]
    if "sidLength" in fault:
        out["sid"] = (out.get("sid") or "A" * 32)[:1] * int(fault["sidLength"])
    if fault.get("upperMembers"):
        out = {k.upper(): v for k, v in out.items()}
    return out


def handle(handler, method, path, query, body):
    if path != ENDPOINT:
        return False
    with lock:
        if method != "POST":
            error("method " + method)
            send(handler, 405, b"{}")
            return True
        if handler.headers.get("Content-Type") != "application/json":
            error("content type %r" % handler.headers.get("Content-Type"))
        try:
            req = json.loads(body)
        except ValueError:
            error("body is not JSON")
            send(handler, 400, b"{}")
            return True
        if request_json(req).encode() != body:
            error("body not in the request encoding: %r" % body[:200])
        action = req.get("action")
        if not isinstance(action, str):
            error("no action")
        calls = state["calls"]
        calls[action] = calls.get(action, 0) + 1
        state["actions"].append(action)
        fault = fault_for(action, calls[action])
        code_ok = handler.headers.get("Access-Code") == state["accessCode"]
        if action in ("check", "getList"):
            if "sid" in req:
                error("%s carries a sid" % action)
        elif not state["sids"] or req.get("sid") != state["sids"][-1]:
            error("%s without the session's sid" % action)
    if fault and fault.get("delay"):
        time.sleep(float(fault["delay"]))
    if fault and "status" in fault:
        headers = {"Location": fault["location"]} if "location" in fault else None
        send(handler, int(fault["status"]), b'{"reason":"scripted"}', headers)
        return True
    if not code_ok:
        send(handler, 403, b'{"ok":false}')
        return True
    if action == "getListFile":
        with lock:
            data = list_zip()
        send_zip(handler, data)
        return True
    with lock:
        out = answer(action, req)
    if out is None:
        with lock:
            error("unknown action %r" % action)
        send(handler, 400, b'{"reason":"unknown action"}')
        return True
    out = apply_fault(out, fault)
    data = json.dumps(out, ensure_ascii=False, separators=(",", ":")).encode()
    if fault and "size" in fault:
        want = int(fault["size"])
        out["pad"] = ""
        base = len(json.dumps(out, ensure_ascii=False, separators=(",", ":")).encode())
        out["pad"] = "a" * (want - base)
        data = json.dumps(out, ensure_ascii=False, separators=(",", ":")).encode()
    send(handler, 200, data)
    return True


def control(handler, method, path, body):
    if path == "/rendix/setup" and method == "POST":
        with lock:
            reset(json.loads(body or b"{}"))
        send(handler, 200, b"{}")
        return True
    if path == "/rendix/state":
        with lock:
            out = {k: state[k] for k in ("calls", "actions", "sids", "errors")}
        send(handler, 200, json.dumps(out, ensure_ascii=False).encode())
        return True
    if path == "/rendix/encode" and method == "POST":
        value = json.loads(body)["value"]
        text = protocol_json(value)
        out = {"text": text, "digest": hashlib.sha256(text.encode()).hexdigest()}
        send(handler, 200, json.dumps(out, ensure_ascii=False).encode())
        return True
    return False


def clear():
    with lock:
        reset()
