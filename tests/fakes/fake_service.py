#!/usr/bin/env python3
"""The fake laboratory server and the fake FGIS, standard library only.

usage: fake_service.py --role lab|fgis [--cert PEM --key KEY]

Serves the role's routes on 127.0.0.1 (TLS with the given certificate) and
a plain-HTTP control API on a second loopback port; prints
"PORTS <service> <control>" once ready.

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
import base64
import importlib
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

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
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        data = b""
        while True:
            size = int(handler.rfile.readline().strip(), 16)
            if size == 0:
                handler.rfile.readline()
                return data
            if len(data) + size > MAX_BODY:
                raise ValueError("body too large")
            data += handler.rfile.read(size)
            handler.rfile.readline()
    n = int(handler.headers.get("Content-Length") or 0)
    if n > MAX_BODY:
        raise ValueError("body too large")
    return handler.rfile.read(n) if n else b""


def send_cut(handler, status, data, ctype, headers, n, chunked):
    """The head and the first n bytes of the body, then a reset."""
    handler.send_response(status)
    handler.send_header("Content-Type", ctype)
    for k, v in (headers or {}).items():
        handler.send_header(k, v)
    if chunked:
        handler.send_header("Transfer-Encoding", "chunked")
    else:
        handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write((b"%x\r\n" % len(data) if chunked else b"") + data[:n])
    handler.wfile.flush()
    time.sleep(0.3)  # the client has the head and those bytes before the reset
    handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    handler.close_connection = True
    try:
        handler.connection.close()
    except OSError:
        pass


def send(handler, status, data, ctype="application/json", headers=None):
    handler.send_response(status)
    handler.send_header("Content-Type", ctype)
    for k, v in (headers or {}).items():
        handler.send_header(k, v)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


class Service(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body of an answer go out in separate writes; with
    # Nagle's algorithm the body would wait for the delayed ACK of the head.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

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
            if rule is not None and rule.get("times"):
                rule["times"] -= 1
                if rule["times"] == 0:
                    rules.remove(rule)
        if rule is None:
            return send(self, 404, b'{"reason":"not found"}')
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule.get("reset"):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            try:
                self.connection.close()
            except OSError:
                pass
            return
        if "size" in rule:
            body = b'"' + b"a" * (int(rule["size"]) - 2) + b'"'
        elif "base64" in rule:
            body = base64.b64decode(rule["base64"])
        elif "raw" in rule:
            body = rule["raw"].encode()
        else:
            body = json.dumps(rule.get("body"), ensure_ascii=False).encode()
        if "cut" in rule:
            return send_cut(self, int(rule.get("status", 200)), body, rule.get("contentType", "application/json"),
                            rule.get("headers"), int(rule["cut"]), bool(rule.get("chunked")))
        send(self, int(rule.get("status", 200)), body, rule.get("contentType", "application/json"),
             rule.get("headers"))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class Control(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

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
    args = sys.argv[1:]
    cert = key = None
    while args:
        a = args.pop(0)
        if a == "--cert":
            cert = args.pop(0)
        elif a == "--key":
            key = args.pop(0)
        elif a == "--role":
            role = args.pop(0)
        elif a == "--extension":
            sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
            extensions.append(importlib.import_module(args.pop(0)))
    if role not in DEFAULTS:
        sys.exit("unknown role")
    server = ThreadingHTTPServer(("127.0.0.1", 0), Service)
    server.daemon_threads = True
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print("PORTS", server.server_address[1], control.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
