"""Extension of fake_service.py for publishing and removing FGIS drafts.

Role fgis: GET, POST ".../send" and DELETE of
"/api/v1/rpi/common/protocols/<id>" answer from a record store. A record not
seen before is the draft
  {"id": id, "requisites": {"protocolNumber": "П-<id>", "dataStatus": {"id": 20}}}
unless a rule {"method": "CARD", "path": "/api/v1/rpi/common/protocols/<id>",
"body": card} gives its first card ("body": null: there is no such record).
Publishing sets "sendDate" on the top level and in "requisites" and answers
the card; deleting answers an empty 200 and the card answers 404 afterwards.
A scripted rule that matches the request answers instead of the store; with
"commit": true the store applies the publication or deletion first, so the
rule's reset, delay or status plays a write that FGIS committed.

Role lab: POST ".../laboratory/fgis/sync" with the action "changeProtocol"
answers by its "type" ("public", "remove", "getInfo") from rules whose
method is "LAB:<type>" (status, body, raw, reset, delay, times; the path is
matched as usual; "id": n limits a rule to requests about the FGIS id n),
else with the defaults {"ok": true} for "public" and
"remove" and, for "getInfo", {"ok": true, "rows": [{"id": <id>, "pid": null}]}
for the id of the request's single row.
"""
import copy
import json
import re
import sys

ROUTE = re.compile(r"^/api/v1/rpi/common/protocols/([0-9]+)(/send)?$")
SEND_DATE = "2026-12-01T10:00:00"

records = {}  # id -> card, or None once deleted / absent


def main():
    return sys.modules["__main__"]


def clear():
    with main().lock:
        records.clear()


def first_rule(method, path, fid=None):
    m = main()
    for r in m.rules:
        if m.matches(r, method, path) and (fid is None or r.get("id") in (None, fid)):
            return r
    return None


def request_id(request):
    """The FGIS id a changeProtocol request is about."""
    if "id" in request:
        return request["id"]
    rows = request.get("list")
    if isinstance(rows, list) and len(rows) == 1 and isinstance(rows[0], dict):
        return rows[0].get("id")
    return None


def card(fid, path):
    """The record's card, made on first sight; caller holds the lock."""
    if fid not in records:
        seed = first_rule("CARD", path)
        if seed is not None:
            records[fid] = copy.deepcopy(seed.get("body"))
        else:
            records[fid] = {"id": fid, "requisites": {"protocolNumber": "П-%d" % fid, "dataStatus": {"id": 20}}}
    return records[fid]


def commit(method, fid, base):
    c = card(fid, base)
    if c is None:
        return None
    if method == "POST":
        c["sendDate"] = SEND_DATE
        c.setdefault("requisites", {})["sendDate"] = SEND_DATE
        return c
    records[fid] = None
    return c


def handle_fgis(handler, method, path):
    m = main()
    match = ROUTE.match(path)
    if not match or (match.group(2) and method != "POST") or (not match.group(2) and method not in ("GET", "DELETE")):
        return False
    fid = int(match.group(1))
    base = "/api/v1/rpi/common/protocols/%d" % fid
    with m.lock:
        rule = first_rule(method, path)
        if rule is not None:
            if rule.get("commit"):
                commit(method, fid, base)
            return False  # the rule answers
        c = card(fid, base)
        if c is None:
            reply = (404, {"message": "Запись не найдена"})
        elif method == "GET":
            reply = (200, copy.deepcopy(c))
        elif method == "POST":
            reply = (200, copy.deepcopy(commit(method, fid, base)))
        else:
            commit(method, fid, base)
            reply = (200, None)
    status, body = reply
    data = b"" if body is None else json.dumps(body, ensure_ascii=False).encode()
    m.send(handler, status, data)
    return True


def handle_lab(handler, method, path, body):
    m = main()
    if method != "POST" or not path.endswith("/laboratory/fgis/sync"):
        return False
    try:
        request = json.loads(body or b"null")
    except ValueError:
        return False
    if not isinstance(request, dict) or request.get("action") != "changeProtocol":
        return False
    kind = request.get("type")
    if kind not in ("public", "remove", "getInfo"):
        return False
    with m.lock:
        rule = first_rule("LAB:" + kind, path, request_id(request))
        if rule is not None:
            m.take(rule)
    if rule is not None:
        m.answer(handler, rule)
        return True
    if kind == "getInfo":
        rows = request.get("list") or [{}]
        reply = {"ok": True, "rows": [{"id": rows[0].get("id"), "pid": None}]}
    else:
        reply = {"ok": True}
    m.send(handler, 200, json.dumps(reply, ensure_ascii=False).encode())
    return True


def handle(handler, method, path, query, body):
    if main().role == "fgis":
        return handle_fgis(handler, method, path)
    return handle_lab(handler, method, path, body)
