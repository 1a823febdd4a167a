"""FIAS reference routes of the fake FGIS (load with --extension fake_fias).

Answers POST /nsi/api/oksm/643/get with the country, and
/nsi/api/fiasAddrobj/get and /nsi/api/fiasHouse/get from a small fixed
register, filtered by the query's "aolevel" and "parentId" attributes and
cut to its "limit". A scripted rule for the same route wins, so tests can
still play failures.
"""
import json

import __main__ as fake

COUNTRY = {"id": 643, "shortName": "Россия", "fullName": "Российская Федерация"}

OBJECTS = [
    {"id": "r-msk", "offname": "Москва", "shortname": "г", "aolevel": 1, "parentId": None,
     "actStatus": 1, "regionCode": 77, "postcode": None},
    {"id": "r-mo", "offname": "Московская", "shortname": "обл", "aolevel": 1, "parentId": None,
     "actStatus": 1, "regionCode": "50"},
    {"id": "r-tat", "offname": "Татарстан", "shortname": "Респ", "aolevel": 1, "parentId": None,
     "actStatus": 1, "regionCode": 16},
    {"id": "a-odin", "offname": "Одинцовский", "shortname": "р-н", "aolevel": 3, "parentId": "r-mo", "actStatus": 1},
    {"id": "c-zel", "offname": "Зеленоград", "shortname": "г", "aolevel": 4, "parentId": "r-mo", "actStatus": 1},
    {"id": "c-kzn", "offname": "Казань", "shortname": "г", "aolevel": 4, "parentId": "r-tat", "actStatus": 1},
    {"id": "s-gorki", "offname": "Горки-2", "shortname": "п", "aolevel": 6, "parentId": "a-odin", "actStatus": 1},
    {"id": "st-tver", "offname": "Тверская", "shortname": "ул", "aolevel": 7, "parentId": "r-msk", "actStatus": 1},
    {"id": "st-bau", "offname": "Баумана", "shortname": "ул", "aolevel": 7, "parentId": "c-kzn", "actStatus": 1},
    {"id": "st-les", "offname": "Лесная", "shortname": "ул", "aolevel": 7, "parentId": "s-gorki", "actStatus": 1},
]

HOUSES = [
    {"id": "h-tver-1", "name": "1", "postcode": "125009", "parentId": "st-tver"},
    {"id": "h-bau-5", "name": "5", "postcode": "", "parentId": "st-bau"},
    {"id": "h-odin-3", "name": "3", "postcode": 143000, "parentId": "a-odin"},
    {"id": "h-les-7", "FDM-56112": "Д. 7, КОРП. 2", "postcode": "143001", "parentId": "st-les"},
]


def attr(query, name):
    for a in query.get("attrs") or []:
        if a.get("name") == name:
            return a.get("value")
    return None


def rows(table, query, with_level):
    parents = attr(query, "parentId") or []
    out = []
    for row in table:
        if with_level and row.get("aolevel") != attr(query, "aolevel"):
            continue
        if parents and row.get("parentId") not in parents:
            continue
        if not parents and row.get("parentId") is not None:
            continue
        out.append(row)
    limit = query.get("limit")
    if isinstance(limit, int) and limit >= 0:
        out = out[:limit]
    return out


def scripted(method, path):
    with fake.lock:
        return any(fake.matches(r, method, path) for r in fake.rules)


def handle(handler, method, path, query, body):
    if method != "POST" or not path.startswith("/nsi/api/") or scripted(method, path):
        return False
    try:
        q = json.loads(body or b"{}")
    except ValueError:
        q = {}
    if path == "/nsi/api/oksm/643/get":
        reply = COUNTRY
    elif path == "/nsi/api/fiasAddrobj/get":
        reply = {"items": rows(OBJECTS, q, True)}
    elif path == "/nsi/api/fiasHouse/get":
        reply = {"items": rows(HOUSES, q, False)}
    else:
        return False
    fake.send(handler, 200, json.dumps(reply, ensure_ascii=False).encode())
    return True
