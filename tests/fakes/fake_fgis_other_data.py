"""Extension of fake_service.py for verifications and absences.

Role lab: POST ".../laboratory/fgis/sync" answers by its "action":
"get_verifications" / "get_vocations" with {"res": [rows]} holding the stored
rows whose "id" is in the request's "list" (in store order); "save_..." with
{"ok": true}. A rule whose method is "LAB:<action>" answers instead (status,
body, raw, reset, times). Rows are stored with the control request
POST /other/rows {"kind": "verification", "rows": [...]} (replacing that
kind's rows).

Role fgis: GET "/development/equipments/edit/equipment/<id>" answers
{"equipment": {"data": [card]}} from the card store, which takes a card
first from the last rule {"method": "CARD", "path": <that route>, "body":
card} (none: {"equipment": {"data": []}}). POST
"/development/equipments/save/<id>" reads the form field "json" and appends
its new "checkDocuments" document (id -1) to the stored card with a fresh
id, answering {"error": false, "ok": true, "data": {"status": "ok"}}.
GET ".../employees/details/<id>" and ".../employees/wizard/absence/<id>"
answer {"id": id}; POST ".../employees/save/<id>" answers like the save.
A scripted rule that matches a request answers instead of the store; with
"commit": true the save is applied first; "skip": n lets the first n
matching requests pass to the store.
"""
import json
import re
import sys

CARD = re.compile(r"^/development/equipments/edit/equipment/([0-9]+)$")
SAVE = re.compile(r"^/development/equipments/save/([0-9]+)$")
EMPLOYEE = re.compile(r"^/development/employees/(?:details|wizard/absence)/([0-9]+)$")
EMPLOYEE_SAVE = re.compile(r"^/development/employees/save/([0-9]+)$")
SAVED = {"error": False, "ok": True, "data": {"status": "ok"}}

cards = {}  # id -> card
next_doc = [9000]


def main():
    return sys.modules["__main__"]


def clear():
    with main().lock:
        cards.clear()


def first_rule(method, path):
    m = main()
    for r in m.rules:
        if m.matches(r, method, path):
            if r.get("skip"):
                r["skip"] -= 1
                continue
            return r
    return None


def last_rule(method, path):
    m = main()
    found = None
    for r in m.rules:
        if r.get("method") == method and m.matches(r, method, path):
            found = r
    return found


def stored_card(card_id):
    if card_id not in cards:
        rule = last_rule("CARD", "/development/equipments/edit/equipment/%d" % card_id)
        if rule is not None and rule.get("body") is not None:
            cards[card_id] = json.loads(json.dumps(rule["body"]))
    return cards.get(card_id)


def form_json(handler, body):
    ctype = handler.headers.get("Content-Type", "")
    marker = "boundary="
    if marker not in ctype:
        return None
    boundary = ("--" + ctype.split(marker, 1)[1].strip()).encode()
    for part in body.split(boundary):
        head, _, content = part.partition(b"\r\n\r\n")
        if re.search(rb'name=(?:"json"|json)(?:;|\r|$)', head):
            if content.endswith(b"\r\n"):
                content = content[:-2]
            return content.decode("utf-8")
    return None


def apply_save(card_id, text):
    try:
        form = json.loads(text)
        value = form["equipment"][0]["value"]["checkDocuments"]["value"]
    except (ValueError, KeyError, IndexError, TypeError):
        return
    card = stored_card(card_id)
    if card is None:
        return
    for doc in value:
        if doc.get("id") == -1:
            next_doc[0] += 1
            new = {"id": {"value": next_doc[0]}}
            for k, cell in doc["value"].items():
                new[k] = {"value": cell["value"]}
            card.setdefault("checkDocuments", {"data": []})["data"].append(new)


def handle(handler, method, path, query, body):
    m = main()
    if path.endswith("/laboratory/fgis/sync") and method == "POST":
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            return False
        action = request.get("action", "")
        if not (action.startswith("get_") or action.startswith("save_")):
            return False
        with m.lock:
            rule = first_rule("LAB:" + action, path)
            if rule is not None:
                m.take(rule)
        if rule is not None:
            m.answer(handler, rule)
            return True
        if action.startswith("get_"):
            kind = action[4:-1]
            wanted = request.get("list") or []
            with m.lock:
                rule = last_rule("ROWS:" + kind, path)
                stored = rule.get("body") if rule is not None else []
            wanted = set(str(w) for w in wanted)
            found = [r for r in stored if isinstance(r, dict) and str(r.get("id")) in wanted]
            m.send(handler, 200, json.dumps({"res": found}, ensure_ascii=False).encode())
        else:
            m.send(handler, 200, b'{"ok":true}')
        return True

    card = CARD.match(path)
    save = SAVE.match(path)
    employee = EMPLOYEE.match(path)
    employee_save = EMPLOYEE_SAVE.match(path)
    if not (card or save or employee or employee_save):
        return False
    text = form_json(handler, body) if (save or employee_save) else None
    with m.lock:
        rule = first_rule(method, path)
        if rule is not None:
            m.take(rule)
        if save and text is not None and (rule is None or rule.get("commit")):
            apply_save(int(save.group(1)), text)
        if card:
            stored = stored_card(int(card.group(1)))
            reply = {"equipment": {"data": [stored] if stored is not None else []}}
    if rule is not None:
        m.answer(handler, rule)
        return True
    if card:
        m.send(handler, 200, json.dumps(reply, ensure_ascii=False).encode())
    elif employee:
        m.send(handler, 200, json.dumps({"id": int(employee.group(1))}).encode())
    else:
        m.send(handler, 200, json.dumps(SAVED).encode())
    return True
