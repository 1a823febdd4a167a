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
      "hold": true stalls it until POST /rendix/release (or the next setup);
      "size" pads the reply to exactly that many bytes; "ok", "syncV" and
      "sidLength" change the receipt; "upperMembers" writes the member
      names in upper case. "listPolls": how many "checkList" calls answer
      "finish" false first.
      "list": text of "backup.json" in place of the one built from the tree;
      "listEntries": [{"name": "backup.json", "text": "...",
                       "symlink": true}] the list ZIP's entries instead.
      "getListFile" answers a ZIP of "backup.json" built from the tree
      (folders implied by the paths, mtime 1700000000).
      Tree files carry their bytes as "content" (UTF-8 text), "fill" (one
      character repeated "size" times) or "file" (a file on disk, read when
      a pack is sent); without any they are "size" bytes of "x". "stored":
      true makes the pack ZIPs uncompressed and streamed from disk in one
      pass (their CRC-32s are taken at setup). "sha256" defaults to the
      digest of those bytes.
      "folder": a folder whose files are the tree instead, listed again at
      every "getList" and read for their digests when asked; as a server
      keeps them, a digest is kept from one session to the next while its
      file's size, modification and change times and inode stay the same.
      "preparePack" answers the tree's files for the items, "getFiles" a
      ZIP of them, "ack" records the pack; "finish" answers the packs and
      files acknowledged and, for "ok", checks the plan's digest and counts
      against every "preparePack" of the session.
      Faults of "getFiles": "zip": "extra" | "duplicate" (the last name is the first's) | "folder" |
      "symlink" | "wrongSize" | "entries501" | "zip64Entries501" changes
      the pack ZIP; "flip": path makes one byte of that file wrong;
      "length": a Content-Length header of that value (the connection then
      closes), "noLength": no header (the body ends with the connection);
      "stallAt" bytes then "stall" seconds mid-body. "cut" (any action):
      "length" answers 200 with the whole Content-Length but only half the
      body, "chunked" half the body as one chunk without the last one,
      "head" nothing at all; the connection then closes. Faults of
      "preparePack": "reorder" reverses the files (the hash stays
      consistent). Faults of "finish": "verifiedFilesDelta" added to the
      count; "databaseBackup" replaces the record.
      A second "plan" or "finish" of a session, or a second "preparePack"
      or "ack" of a pack, is answered 409 and recorded in "errors".
  GET  /rendix/state  {"calls": {action: n}, "actions": [...], "sids": [...],
                       "errors": [conformance errors], "finishes": [...],
                       "plans": [...], "held": calls held now}
  POST /rendix/release  lets every held call go on.
  POST /rendix/encode {"value": <JSON>} -> {"text": ..., "digest": ...}
      the fake's own protocol encoding of a value and its SHA-256.

Conformance: every request must carry "Content-Type: application/json", a
compact body (what the fake's compact encoding with HTML escapes gives back
byte for byte), an "action", and a "sid" exactly when a session exists
(none for "check" and "getList"), one of the sessions it opened (each run
has its own); anything else is recorded in "errors".
A wrong "Access-Code" gets 403.
"""
import hashlib
import io
import json
import os
import posixpath
import random
import string
import struct
import subprocess
import threading
import time
import warnings
import zipfile
import zlib

ENDPOINT = "/api/system/sys/backup"
lock = threading.Lock()
state = {}
# Set when the held calls may go on; a setup lets the old ones go.
release = threading.Event()
# A guard against a test that never releases: a held call then ends as a "delay" would.
HOLD_LIMIT = 600


def reset(setup=None):
    global release
    setup = setup or {}
    release.set()
    release = threading.Event()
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
        "folder": setup.get("folder"), "paths": {}, "digests": {},
        "calls": {}, "actions": [], "sids": [], "errors": [],
        "sessions": {}, "finishes": [], "plans": [], "stored": bool(setup.get("stored", False)),
        "held": 0,
    })
    for f in state["tree"]:
        if f.get("is_dir"):
            continue
        if "file" in f:
            f["size"] = os.path.getsize(f["file"])
            f.setdefault("mtime", 1700000000)
            digested(f)
            continue
        data = file_bytes(f)
        f["size"] = len(data)
        f.setdefault("mtime", 1700000000)
        f.setdefault("sha256", hashlib.sha256(data).hexdigest())
        f["crc32"] = zlib.crc32(data)


reset()


def scan_folder(folder, digests):
    """The files under folder as tree entries, read afresh, as a server
    lists its tree for each session; a digest known from an earlier session
    comes along while the file is unchanged, the others are taken when
    asked for."""
    tree = []
    for top, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(top, name)
            st = os.lstat(full)
            stamp = (st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino)
            f = {"path": os.path.relpath(full, folder).replace(os.sep, "/"), "file": full,
                 "size": st.st_size, "mtime": int(st.st_mtime), "stamp": stamp}
            known = digests.get(full)
            if known is not None and known[0] == stamp:
                f["sha256"] = known[1]
            tree.append(f)
    return tree


def hash_files(files, digests):
    """The sha256 of each of the files, by sha256sum in one go, kept in
    digests by file for the sessions after this one."""
    if not files:
        return
    out = subprocess.run(["sha256sum", "-z", "--"] + [f["file"] for f in files], check=True,
                         stdout=subprocess.PIPE).stdout
    for f, line in zip(files, out.split(b"\0")):
        f["sha256"] = line[:64].decode()
        digests[f["file"]] = (f["stamp"], f["sha256"])


def digested(f):
    """f with its sha256 and CRC-32, read from its file in one pass when not
    known yet (the CRC-32 for a stored pack entry)."""
    if "file" in f and ("sha256" not in f or "crc32" not in f):
        digest, crc = hashlib.sha256(), 0
        with open(f["file"], "rb") as src:
            for chunk in iter(lambda: src.read(1 << 22), b""):
                digest.update(chunk)
                crc = zlib.crc32(chunk, crc)
        f.setdefault("sha256", digest.hexdigest())
        f["crc32"] = crc
    return f


def known_digest(f):
    """f's sha256, read from its file only when not known yet (a digest
    needs no CRC-32)."""
    return f["sha256"] if "sha256" in f else digested(f).get("sha256", "")


def file_bytes(f):
    if "file" in f:
        with open(f["file"], "rb") as src:
            return src.read()
    if "content" in f:
        return f["content"].encode()
    if "fill" in f:
        return f["fill"].encode() * int(f["size"])
    return b"x" * int(f.get("size", 0))


def session_of(sid):
    return state["sessions"].setdefault(sid, {"plan": None, "packs": {}, "items": [], "acked": {}})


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


def zip_entry(z, name, data, mode=0o100644):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3
    info.external_attr = mode << 16
    z.writestr(info, data)


def zip64_count(data, count):
    """A ZIP64 end record and locator counting count entries before the end record."""
    at = len(data) - 22
    cd_size, cd_offset = struct.unpack("<II", data[at + 12:at + 20])
    record = struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
    locator = struct.pack("<IIQI", 0x07064b50, 0, at, 1)
    return data[:at] + record + locator + data[at:]


# DOS time and date of 2024-01-01 00:00:00, as the deflated packs carry.
DOS_TIME, DOS_DATE = 0, ((2024 - 1980) << 9) | (1 << 5) | 1
ZIP32_MAX = 0xFFFFFFFF


def stored_pack(files):
    """The pack as an uncompressed ZIP: a list of pieces (bytes, or a path
    and a size) whose CRC-32s are known from the setup, so that the file
    contents go from disk to the socket in one pass."""
    tree = {f["path"]: f for f in state["tree"]}
    pieces, central, offset = [], [], 0
    for m in files:
        t = digested(tree.get(m["path"]) or {})
        name = m["path"].encode()
        flags = 0x800 if any(b > 0x7F for b in name) else 0
        size = int(t.get("size", 0))
        crc = t.get("crc32", 0)
        # Sizes and offsets beyond 2 GiB go into a ZIP64 extra, as Python's
        # zipfile puts them.
        big = size > 0x7FFFFFFF
        far = offset > 0x7FFFFFFF
        version = 45 if big or far else 20
        local_extra = struct.pack("<HHQQ", 1, 16, size, size) if big else b""
        pieces.append(struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, 0, DOS_TIME, DOS_DATE, crc,
                                  ZIP32_MAX if big else size, ZIP32_MAX if big else size,
                                  len(name), len(local_extra)) + name + local_extra)
        if "file" in t:
            pieces.append((t["file"], size))
        else:
            pieces.append(file_bytes(t) if t else b"")
        fields = ([size, size] if big else []) + ([offset] if far else [])
        extra = struct.pack("<HH%dQ" % len(fields), 1, 8 * len(fields), *fields) if fields else b""
        central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | version, version, flags, 0,
                                   DOS_TIME, DOS_DATE, crc, ZIP32_MAX if big else size,
                                   ZIP32_MAX if big else size, len(name), len(extra), 0, 0, 0, 0o100644 << 16,
                                   ZIP32_MAX if far else offset) + name + extra)
        offset += 30 + len(name) + len(local_extra) + size
    directory = b"".join(central)
    count = len(central)
    tail = b""
    if count > 0xFFFF or offset > 0x7FFFFFFF or len(directory) > 0x7FFFFFFF:
        at = offset + len(directory)
        tail = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(directory), offset)
        tail += struct.pack("<IIQI", 0x07064B50, 0, at, 1)
    tail += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, min(count, 0xFFFF), min(count, 0xFFFF),
                        min(len(directory), ZIP32_MAX), min(offset, ZIP32_MAX), 0)
    pieces.append(directory + tail)
    return pieces


def send_file(handler, pieces):
    length = sum(p[1] if isinstance(p, tuple) else len(p) for p in pieces)
    handler.send_response(200)
    handler.send_header("Content-Type", "application/zip")
    handler.send_header("Content-Length", str(length))
    handler.end_headers()
    buf = bytearray(8 << 20)
    view = memoryview(buf)
    try:
        for p in pieces:
            if not isinstance(p, tuple):
                handler.wfile.write(p)
                continue
            path, left = p
            with open(path, "rb", buffering=0) as src:
                while left > 0:
                    n = src.readinto(view[:min(left, len(buf))])
                    if not n:
                        raise OSError("%s shrank" % path)
                    handler.wfile.write(view[:n])
                    left -= n
        handler.wfile.flush()
    except OSError:
        pass


def pack_zip(files, fault):
    kind = (fault or {}).get("zip")
    flip = (fault or {}).get("flip")
    tree = {f["path"]: f for f in state["tree"]}
    out = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for i, m in enumerate(files):
                t = tree.get(m["path"])
                data = file_bytes(t) if t else b""
                if flip == m["path"] and data:
                    data = bytes([data[0] ^ 1]) + data[1:]
                if kind == "wrongSize" and i == 0:
                    data += b"!"
                if kind == "folder" and i == 0:
                    zip_entry(z, m["path"] + "/", b"", 0o040755)
                    continue
                if kind == "symlink" and i == 0:
                    zip_entry(z, m["path"], b"target", 0o120777)
                    continue
                if kind == "duplicate" and i == len(files) - 1 and i > 0:
                    zip_entry(z, files[0]["path"], data)
                    continue
                zip_entry(z, m["path"], data)
            if kind == "extra":
                zip_entry(z, "extra.txt", b"x")
            if kind == "entries501":
                for i in range(501 - len(files)):
                    zip_entry(z, "pad/%d" % i, b"")
    data = out.getvalue()
    if kind == "zip64Entries501":
        data = zip64_count(data, 501)
    return data


def send_cut(handler, data, ctype, how):
    handler.close_connection = True
    if how == "head":
        return
    handler.send_response(200)
    handler.send_header("Content-Type", ctype)
    if how == "chunked":
        handler.send_header("Transfer-Encoding", "chunked")
    else:
        handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    part = data[:max(1, len(data) // 2)]
    if how == "chunked":
        part = b"%x\r\n" % len(part) + part + b"\r\n"
    try:
        handler.wfile.write(part)
        handler.wfile.flush()
    except OSError:
        pass


def send_zip(handler, data, fault=None):
    fault = fault or {}
    if "cut" in fault:
        return send_cut(handler, data, "application/zip", fault["cut"])
    handler.send_response(200)
    handler.send_header("Content-Type", "application/zip")
    if "length" in fault:
        handler.send_header("Content-Length", str(fault["length"]))
        handler.close_connection = True
    elif fault.get("noLength"):
        handler.send_header("Connection", "close")
        handler.close_connection = True
    else:
        handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    if "stallAt" in fault:
        at = int(fault["stallAt"])
        handler.wfile.write(data[:at])
        handler.wfile.flush()
        time.sleep(float(fault.get("stall", 0)))
        data = data[at:]
    try:
        handler.wfile.write(data)
        handler.wfile.flush()
    except OSError:
        pass


def error(text):
    state["errors"].append(text)


def session_sid(req):
    """The request's session when the fake minted it (two runs may have one
    each at once), else the newest."""
    if req.get("sid") in state["sids"]:
        return req["sid"]
    return state["sids"][-1] if state["sids"] else ""


REFUSED = {"refused": True}


def refused(text):
    """A call the session has taken already: recorded, and answered 409 as a
    server that keeps the session's state does."""
    error(text)
    return REFUSED


def answer(action, req, fault=None):
    sid = session_sid(req)
    receipt = {"ok": True, "syncV": 2, "sid": sid}
    if action == "check":
        return {"ok": True, "syncV": 2}
    if action == "getList":
        if state["folder"] is not None:
            state["tree"] = scan_folder(state["folder"], state["digests"])
            state["paths"] = {f["path"]: f for f in state["tree"]}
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
                          "sha256": known_digest(f) if f else ""})
        return dict(receipt, files=files)
    if action == "plan":
        if session_of(sid)["plan"] is not None:
            return refused("plan sent twice in one session")
        plan = {"digest": req.get("digest", ""), "batches": req.get("batches"), "files": req.get("files")}
        session_of(sid)["plan"] = plan
        state["plans"].append(plan)
        return dict(receipt, **plan)
    if action == "preparePack":
        tree = {f["path"]: f for f in state["tree"]}
        files = []
        for item in req.get("items", []):
            f = tree.get(item.get("path"))
            if f is None:
                error("preparePack of a path not in the tree: %r" % item.get("path"))
                f = dict(item, sha256="0" * 64)
            digested(f)
            files.append({"path": f["path"], "size": f["size"], "mtime": f["mtime"], "sha256": f["sha256"]})
        session = session_of(sid)
        pack = req.get("pack", 0)
        if pack in session["packs"]:
            return refused("preparePack of pack %r sent twice" % pack)
        session["items"].extend(req.get("items", []))
        if fault and fault.get("reorder"):
            files.reverse()
        session["packs"][pack] = files
        digest = hashlib.sha256(protocol_json(files).encode()).hexdigest()
        return dict(receipt, pack=pack, manifestHash=digest, files=files)
    if action == "ack":
        session = session_of(sid)
        pack = req.get("pack", 0)
        files = session["packs"].get(pack)
        if pack in session["acked"]:
            return refused("ack of pack %r sent twice" % pack)
        if files is None:
            error("ack of pack %r never prepared" % pack)
            files = []
        digest = hashlib.sha256(protocol_json(files).encode()).hexdigest()
        if req.get("manifestHash") != digest:
            error("ack of pack %r with another manifest hash" % pack)
        session["acked"][pack] = len(files)
        return dict(receipt, pack=pack, manifestHash=digest, files=files)
    if action == "finish":
        session = session_of(sid)
        if session.get("finished"):
            return refused("finish sent twice in one session")
        session["finished"] = True
        result = req.get("clientResult")
        state["finishes"].append(result)
        plan = session["plan"]
        if result == "ok":
            if plan is None:
                error("finish ok without a plan")
            else:
                digest = hashlib.sha256(protocol_json(session["items"]).encode()).hexdigest()
                if digest != plan["digest"]:
                    error("plan digest %s, prepared items %s" % (plan["digest"], digest))
                if plan["batches"] != len(session["packs"]) or plan["files"] != len(session["items"]):
                    error("plan of %r packs and %r files, %d and %d prepared" % (
                        plan["batches"], plan["files"], len(session["packs"]), len(session["items"])))
        out = dict(receipt, status="ok", verifiedBatches=len(session["acked"]),
                   verifiedFiles=sum(session["acked"].values()) + int((fault or {}).get("verifiedFilesDelta", 0)))
        record = (fault or {}).get("databaseBackup", state["databaseBackup"])
        if record is not None:
            out["databaseBackup"] = record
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


def hold(event):
    """Stalls the call until the test releases it."""
    with lock:
        state["held"] += 1
    event.wait(HOLD_LIMIT)
    with lock:
        if event is release:
            state["held"] -= 1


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
        elif req.get("sid") not in state["sids"]:
            error("%s without the session's sid" % action)
    if fault and fault.get("delay"):
        time.sleep(float(fault["delay"]))
    if fault and fault.get("hold"):
        hold(release)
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
        send_zip(handler, data, fault)
        return True
    if action == "getFiles":
        with lock:
            session = session_of(session_sid(req))
            files = session["packs"].get(req.get("pack", 0))
            if files is None:
                error("getFiles of pack %r never prepared" % req.get("pack"))
                files = []
            elif req.get("manifestHash") != hashlib.sha256(protocol_json(files).encode()).hexdigest():
                error("getFiles with another manifest hash")
            stored = state["stored"] and not fault
        if stored:
            send_file(handler, stored_pack(files))
            return True
        with lock:
            data = pack_zip(files, fault)
        send_zip(handler, data, fault)
        return True
    if action == "getFileHashes" and state["folder"] is not None:
        # Outside the lock and by a native tool, as a server hashes the
        # batches of several requests at once.
        with lock:
            tree = state["paths"]
            wanted = [f for f in (tree.get(item.get("path")) for item in req.get("items", []))
                      if f is not None and "sha256" not in f]
            digests = state["digests"]
        hash_files(wanted, digests)
    with lock:
        out = answer(action, req, fault)
    if out is REFUSED:
        send(handler, 409, b'{"reason":"already taken"}')
        return True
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
    if fault and "cut" in fault:
        send_cut(handler, data, "application/json", fault["cut"])
        return True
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
            out = {k: state[k] for k in ("calls", "actions", "sids", "errors", "finishes", "plans", "held")}
        send(handler, 200, json.dumps(out, ensure_ascii=False).encode())
        return True
    if path == "/rendix/release" and method == "POST":
        release.set()
        send(handler, 200, b"{}")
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
