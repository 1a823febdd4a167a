#!/usr/bin/env python3
"""The fake laboratory server and the fake FGIS, standard library only.

usage: fake_service.py --role lab|fgis [--cert PEM --key KEY]
                       [--idle-close SECONDS] [--latency LOW HIGH]

Serves the role's routes on 127.0.0.1 (TLS with the given certificate) and
a plain-HTTP control API on a second loopback port; prints
"PORTS <service> <control>" once ready. "--idle-close": a connection that
waits that long for its next request is closed, as servers end kept-alive
connections. "--latency": the service port is a relay (delay_line.py) that
holds every byte and every close between LOW and HIGH seconds each way.

Control API (JSON bodies):
  POST /script  {"method": "*", "path": "/x" or "/prefix*" or "*/suffix",
                 "status": 200, "body": <JSON value>, "raw": "<text>",
                 "size": n, "delay": seconds, "reset": true, "times": n}
                adds a rule; the first matching rule answers, "times" (0 or
                absent: always) limits its uses. "reset": the request is read
                in full, then the connection is reset without an answer;
                "size": a JSON text of exactly n bytes; "base64": a binary body;
                "contentType": its media type; "headers": {name: value};
                "cut": n sends the head (with the body's Content-Length, or
                chunked with "chunked": true) and only the first n bytes of
                the body, then resets the connection.
  GET  /log     every request so far: [{method, path, headers, body,
                connection}]; connection numbers the connection (over TLS,
                the handshake) the request came on, from 1
  GET  /connections  {"connections": n}: connections taken so far
  POST /clear   drops the rules and the log (the role's defaults remain)

Extensions: "--extension NAME" imports tests/fakes/NAME.py; its
handle(handler, method, path, query, body) answers a request before the
rules when it returns True; its optional clear() runs on /clear, its
optional control(handler, method, path, body) answers control requests
outside the paths above when it returns True, and its optional cleanup()
runs when the fake ends (SIGTERM, or the test program gone) to remove what
it made.

Defaults: lab answers "<api>/system/sync" with a current handshake; fgis
answers the account, the showcase search and the card of laboratory 501.
"""
import argparse
import base64
import importlib
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import delay_line
import peer_http

MAX_BODY = 80 << 20  # a request beyond this is refused, the fake stays bounded
lock = threading.Lock()
rules = []
log = []
connections = [0]  # connections taken so far
role = "lab"
extensions = []

DEFAULTS = {
    "lab": [
        {"method": "POST", "path": "*/system/sync", "status": 200,
         "body": {"ok": True, "version": "10.0.0033", "deltaV": 3}},
    ],
    "fgis": [
        {"method": "GET", "path": "/lk/api/account", "status": 200,
         "body": {"id": "lk-1", "orgs": [{"id": "77", "name": "Лаборатория"}]}},
        {"method": "POST", "path": "/api/v1/ral/common/showcases/get", "status": 200,
         "body": {"items": [{"id": 501, "regNumber": "RA.RU.21AB01"}]}},
        {"method": "GET", "path": "/api/v1/ral/common/companies/501", "status": 200,
         "body": {"id": 501, "fullName": "Лаборатория"}},
    ],
}


def matches(rule, method, path):
    m = rule.get("method", "*")
    if m != "*" and m != method:
        return False
    p = rule.get("path", "*")
    if p == "*":
        return True
    if p.startswith("*"):
        return path.endswith(p[1:])
    if p.endswith("*"):
        return path.startswith(p[:-1])
    return path == p


def read_body(handler):
    return peer_http.read_body(handler, MAX_BODY)


def send_head(handler, status, length, ctype="application/json", headers=None):
    handler.send_response(status)
    handler.send_header("Content-Type", ctype)
    for k, v in (headers or {}).items():
        handler.send_header(k, v)
    handler.send_header("Content-Length", str(length))
    handler.end_headers()


def send(handler, status, data, ctype="application/json", headers=None):
    send_head(handler, status, len(data), ctype, headers)
    handler.wfile.write(data)


def take(rule):
    """Consumes one use of a rule; the caller holds the lock."""
    if rule.get("times"):
        rule["times"] -= 1
        if rule["times"] == 0:
            rules.remove(rule)


def answer(handler, rule):
    """The reply a rule describes (see the control API above)."""
    if rule.get("delay"):
        time.sleep(float(rule["delay"]))
    if rule.get("reset"):
        return peer_http.reset(handler)
    if "size" in rule:
        body = b'"' + b"a" * (int(rule["size"]) - 2) + b'"'
    elif "base64" in rule:
        body = base64.b64decode(rule["base64"])
    elif "raw" in rule:
        body = rule["raw"].encode()
    else:
        body = json.dumps(rule.get("body"), ensure_ascii=False).encode()
    if "cut" in rule:
        return peer_http.send_cut(handler, int(rule.get("status", 200)), body, int(rule["cut"]), rule.get("headers"),
                                  rule.get("contentType", "application/json"), bool(rule.get("chunked")))
    send(handler, int(rule.get("status", 200)), body, rule.get("contentType", "application/json"),
         rule.get("headers"))


class Quiet(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Service(Quiet):
    protocol_version = "HTTP/1.1"
    # The head and the body of an answer go out in separate writes; with
    # Nagle's algorithm the body would wait for the delayed ACK of the head.
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        with lock:
            connections[0] += 1
            self.connection_number = connections[0]

    def handle_any(self):
        try:
            data = read_body(self)
        except ValueError:
            return send(self, 413, b'{"reason":"too large"}')
        path, _, query = self.path.partition("?")
        with lock:
            log.append({"method": self.command, "path": self.path,
                        "headers": [[k, v] for k, v in self.headers.items()],
                        "body": data.decode("utf-8", "replace"), "connection": self.connection_number})
        for ext in extensions:
            if ext.handle(self, self.command, path, query, data):
                return
        with lock:
            rule = None
            for r in rules + DEFAULTS[role]:
                if matches(r, self.command, path):
                    rule = r
                    break
            if rule is not None:
                take(rule)
        if rule is None:
            return send(self, 404, b'{"reason":"not found"}')
        answer(self, rule)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class Control(Quiet):
    protocol_version = "HTTP/1.0"

    def handle_any(self):
        try:
            data = read_body(self)
        except ValueError:
            return send(self, 413, b"{}")
        if self.path == "/script" and self.command == "POST":
            rule = json.loads(data)
            with lock:
                rules.append(rule)
            return send(self, 200, b"{}")
        if self.path == "/log":
            with lock:
                return send(self, 200, json.dumps(log, ensure_ascii=False).encode())
        if self.path == "/connections":
            with lock:
                return send(self, 200, json.dumps({"connections": connections[0]}).encode())
        if self.path == "/clear" and self.command == "POST":
            with lock:
                rules.clear()
                log.clear()
            for ext in extensions:
                if hasattr(ext, "clear"):
                    ext.clear()
            return send(self, 200, b"{}")
        for ext in extensions:
            if hasattr(ext, "control") and ext.control(self, self.command, self.path, data):
                return
        return send(self, 404, b"{}")

    do_GET = do_POST = handle_any


def finish(*_):
    """Lets each extension remove its files, then ends at once."""
    for ext in extensions:
        if hasattr(ext, "cleanup"):
            try:
                ext.cleanup()
            except Exception:  # the others still clean up
                pass
    os._exit(0)


def exit_with_parent():
    # Tests that keep one fake for the whole program never stop it; it goes
    # when the test program does, however that ends.
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        finish()

    threading.Thread(target=watch, daemon=True).start()


def main():
    global role
    signal.signal(signal.SIGTERM, finish)
    exit_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", default=role, choices=DEFAULTS)
    parser.add_argument("--extension", action="append", default=[])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--idle-close", type=float)
    parser.add_argument("--latency", type=float, nargs=2)
    opts = parser.parse_args()
    role = opts.role
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    for name in opts.extension:
        extensions.append(importlib.import_module(name))
    # The handler's socket time-out: a wait for the next request that runs
    # out ends the connection.
    Service.timeout = opts.idle_close
    server = ThreadingHTTPServer(("127.0.0.1", 0), Service)
    server.daemon_threads = True
    if opts.cert:
        peer_http.serve_tls(server, opts.cert, opts.key)
    port = server.server_address[1]
    if opts.latency:
        port = delay_line.serve(port, *opts.latency)
    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print("PORTS", port, control.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
