"""Extension of fake_service.py for the protocol send tests.

The laboratory server serves every protocol action on one route,
"<api>/laboratory/fgis/sync"; rules tell them apart by a virtual path with
the action and type appended: "/api/laboratory/fgis/sync/getProtocol",
".../getScan/download", ".../getScan/one", ".../changeProtocol/sent". Such a
rule is an ordinary rule of the control API (status, body, raw, base64,
contentType, delay, reset, times). A request no virtual rule matches goes on
to the ordinary rules.
"""
import json

import __main__ as fake

ROUTE = "/laboratory/fgis/sync"


def virtual_path(path, body):
    try:
        req = json.loads(body or b"{}")
    except ValueError:
        return None
    if not isinstance(req, dict):
        return None
    action = req.get("action")
    kind = req.get("type")
    if not isinstance(action, str):
        return None
    return path + "/" + action + ("/" + kind if isinstance(kind, str) and kind else "")


def handle(handler, method, path, query, body):
    if method != "POST" or not path.endswith(ROUTE):
        return False
    virtual = virtual_path(path, body)
    if virtual is None:
        return False
    with fake.lock:
        rule = None
        for r in fake.rules:
            if r.get("path", "*") != "*" and fake.matches(r, method, virtual):
                rule = r
                break
        if rule is None:
            return False
        fake.take(rule)
    fake.answer(handler, rule)
    return True
