#!/usr/bin/env python3
"""A scripted HTTP(S) peer for transport tests, standard library only.

usage: https_peer.py [--cert PEM --key KEY] [--tls-max 1.1]

Listens on 127.0.0.1 at a free port and prints "PORT <n>" once ready.
Routes (any method):
  /echo...           200 JSON {method, path, headers, length, body}
  /status/<n>        status n with JSON {"reason": "status <n>"}
  /redirect          302 to /target;  /target counts hits, /hits tells them
                     with "connections" (each a TLS handshake over TLS) and
                     "resumed" (handshakes that resumed a TLS session)
  /close             200 JSON {"closed": true}, then closes the connection
  /drop              counts hits, reads the request, closes without answer
  /size/<n>          200 with a JSON string of exactly n bytes
  /raw/<text>        200 with the text as the body
  /empty             200 without a body
  /error-big         500 with a JSON body of 70,000 bytes
  /slow              never answers (until the client goes)
  /cut/<s>/<n>[/chunked|/hang]
                     status s with "X-Request-ID: cut-<s>", a 530-byte JSON
                     body declared by Content-Length (or chunked) of which
                     only the first n bytes go out; then the connection is
                     reset (or, with hang, nothing more comes)
  /multipart         200 JSON with the parsed form: fields, files, the
                     Content-Length header and the bytes received
  /count/<name>      counts each request received under the name ("counts"
                     of /hits) and answers 200 JSON {"name", "n"} under the
                     keep-alive rule that /keepalive/<mode>/<n> sets:
                       keep    connections stay open (the default)
                       each    "Connection: close" on every reply, then closed
                       after   "Connection: close" on the n-th reply of a
                               connection, then closed
                       silent  closed after the n-th reply, unannounced
                       drop    after n replies the next request on the
                               connection is read and left unanswered
"""
import email.parser
import email.policy
import json
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

hits = {"target": 0, "drop": 0, "connections": 0, "resumed": 0, "counts": {}}
keepalive = {"mode": "keep", "n": 0}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, payload, ctype="application/json"):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        path = self.path
        data = self.body()
        if path.startswith("/echo"):
            return self.send(200, {"method": self.command, "path": path,
                                   "headers": [[k, v] for k, v in self.headers.items()],
                                   "length": len(data), "body": data.decode("utf-8", "replace")})
        if path.startswith("/status/"):
            n = int(path.split("/")[2])
            return self.send(n, {"reason": f"status {n}"})
        if path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/target")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/target":
            with lock:
                hits["target"] += 1
            return self.send(200, {"ok": True})
        if path == "/drop":
            with lock:
                hits["drop"] += 1
            self.close_connection = True
            return
        if path == "/close":
            self.close_connection = True
            data = b'{"closed": true}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            return
        if path == "/hits":
            with lock:
                return self.send(200, json.loads(json.dumps(hits)))
        if path.startswith("/keepalive/"):
            parts = path.split("/")
            with lock:
                keepalive["mode"], keepalive["n"] = parts[2], int(parts[3])
            return self.send(200, dict(keepalive))
        if path.startswith("/count/"):
            return self.count(path.split("/")[2])
        if path.startswith("/size/"):
            n = int(path.split("/")[2])
            return self.send(200, b'"' + b"a" * (n - 2) + b'"')
        if path.startswith("/raw/"):
            from urllib.parse import unquote
            return self.send(200, unquote(path[5:]).encode())
        if path == "/empty":
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/error-big":
            return self.send(500, b'{"reason":"' + b"x" * 69990 + b'"}')
        if path == "/slow":
            time.sleep(600)
            return
        if path.startswith("/cut/"):
            parts = path.split("/")
            mode = parts[4] if len(parts) > 4 else ""
            return cut_reply(self, int(parts[2]), int(parts[3]), {"X-Request-ID": f"cut-{parts[2]}"},
                             chunked=mode == "chunked", hang=mode == "hang")
        if path == "/multipart":
            ctype = self.headers.get("Content-Type", "")
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + data)
            fields, files = {}, {}
            for part in msg.iter_parts():
                name = part.get_param("name", header="content-disposition")
                filename = part.get_filename()
                payload = part.get_payload(decode=True) or b""
                if filename is None:
                    fields[name] = payload.decode()
                else:
                    files[name] = {"filename": filename, "size": len(payload),
                                   "type": part.get_content_type()}
            return self.send(200, {"fields": fields, "files": files, "received": len(data),
                                   "contentLength": self.headers.get("Content-Length"),
                                   "chunked": self.headers.get("Transfer-Encoding") == "chunked"})
        return self.send(404, {"reason": "not found"})

    def count(self, name):
        with lock:
            n = hits["counts"].get(name, 0) + 1
            hits["counts"][name] = n
            mode, limit = keepalive["mode"], keepalive["n"]
        served = getattr(self, "served", 0)
        if mode == "drop" and served >= limit:
            self.close_connection = True
            return
        self.served = served + 1
        announce = mode == "each" or (mode == "after" and self.served >= limit)
        data = json.dumps({"name": name, "n": n}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        if announce:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        if announce or (mode == "silent" and self.served >= limit):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


CUT_BODY = (b'{"id": 9012, "errors": [{"field": "protocolNumber", "message": "'
            + b"x" * 441 + b'", "code": "DUPLICATE"}]}')
assert len(CUT_BODY) == 530


def cut_reply(handler, status, n, headers, chunked=False, hang=False, ctype="application/json", body=CUT_BODY):
    """The head of a reply and the first n bytes of its body, then a reset
    (or silence): the body breaks off after the status and headers came."""
    handler.send_response(status)
    handler.send_header("Content-Type", ctype)
    for k, v in headers.items():
        handler.send_header(k, v)
    if chunked:
        handler.send_header("Transfer-Encoding", "chunked")
    else:
        handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    part = body[:n]
    if chunked:
        handler.wfile.write(b"%x\r\n" % len(body) + part)
    else:
        handler.wfile.write(part)
    handler.wfile.flush()
    # The client reads the head and the bytes before the connection goes.
    time.sleep(0.3)
    if hang:
        time.sleep(600)
    handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    handler.close_connection = True
    try:
        handler.connection.close()
    except OSError:
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        # Over TLS the accept completes the handshake, so each connection
        # counted here is one handshake.
        conn, addr = super().get_request()
        with lock:
            hits["connections"] += 1
            if getattr(conn, "session_reused", False):
                hits["resumed"] += 1
        return conn, addr


def main():
    args = sys.argv[1:]
    cert = key = None
    tls_max = None
    while args:
        a = args.pop(0)
        if a == "--cert":
            cert = args.pop(0)
        elif a == "--key":
            key = args.pop(0)
        elif a == "--tls-max":
            tls_max = args.pop(0)
    server = Server(("127.0.0.1", 0), Handler)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if tls_max == "1.1":
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
            ctx.set_ciphers("ALL:@SECLEVEL=0")
        else:
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
