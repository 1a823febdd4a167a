#!/usr/bin/env python3
"""The maker's update feed over TLS with the test CA, standard library only.

usage: fake_update_feed.py --cert PEM --key KEY --root FOLDER

Listens on 127.0.0.1 at a free port and prints "PORT <n>" once ready.
GET /distr/pelorin/<name> answers with the bytes of FOLDER/<name>, in the
way FOLDER/<name>.mode says (read at every request; no file: plain 200
with its length):
  302            redirect to /distr/pelorin/elsewhere.json (asked: logged)
  404, 500       that status
  length:<n>     Content-Length <n> over the stored bytes
  chunked        the stored bytes chunked, no length
  close-mid      the full length stated, half the bytes sent, then closed
  stall          the full length stated, nothing sent until the client goes
  gzip           "Content-Encoding: gzip" over the stored bytes as they are
Every request is appended to FOLDER/requests.log as one JSON line:
{"path": ..., "headers": [[name, value], ...]}.
"""
import argparse
import json
import os
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "/distr/pelorin/"
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *args):
        pass

    def record(self):
        line = json.dumps({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]})
        with lock:
            with open(os.path.join(self.root, "requests.log"), "a") as f:
                f.write(line + "\n")

    def status(self, code, extra=()):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.record()
        name = self.path[len(PREFIX):] if self.path.startswith(PREFIX) else ""
        if not name or "/" in name or name.startswith("."):
            return self.status(404)
        path = os.path.join(self.root, name)
        mode = ""
        try:
            with open(path + ".mode") as f:
                mode = f.read().strip()
        except FileNotFoundError:
            pass
        if mode == "302":
            return self.status(302, [("Location", PREFIX + "elsewhere.json")])
        if mode in ("404", "500"):
            return self.status(int(mode))
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return self.status(404)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 65536):
                part = data[i:i + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        length = len(data)
        if mode.startswith("length:"):
            length = int(mode[7:])
        if mode == "gzip":
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if mode == "close-mid":
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if mode == "stall":
            self.wfile.flush()
            time.sleep(120)  # the client gives up first; the test stops the fake
            return
        self.wfile.write(data[:length] if length < len(data) else data)
        if length != len(data):
            self.close_connection = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--root", required=True)
    args = ap.parse_args()
    Handler.root = args.root
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
