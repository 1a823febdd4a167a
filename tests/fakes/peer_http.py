"""HTTP plumbing of the Python peers (fake_service.py and its extensions,
https_peer.py): request bodies, replies broken off on purpose, connection
resets and the TLS side of a server. Standard library only."""
import socket
import ssl
import struct
import time


def read_body(handler, limit=None):
    """The request's body, chunked or not; ValueError beyond limit bytes."""
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        data = b""
        while True:
            size = int(handler.rfile.readline().strip(), 16)
            if size == 0:
                handler.rfile.readline()
                return data
            if limit is not None and len(data) + size > limit:
                raise ValueError("body too large")
            data += handler.rfile.read(size)
            handler.rfile.readline()
    n = int(handler.headers.get("Content-Length") or 0)
    if limit is not None and n > limit:
        raise ValueError("body too large")
    return handler.rfile.read(n) if n else b""


def reset(handler):
    """Resets the connection (no orderly close) and answers nothing more."""
    handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    handler.close_connection = True
    try:
        handler.connection.close()
    except OSError:
        pass


def send_cut(handler, status, body, n, headers=None, ctype="application/json", chunked=False, hang=False):
    """The head of a reply (Content-Length of the whole body, or chunked) and
    the first n bytes of its body, then a reset (or, with hang, silence): the
    body breaks off after the status and headers came."""
    handler.send_response(status)
    handler.send_header("Content-Type", ctype)
    for k, v in (headers or {}).items():
        handler.send_header(k, v)
    if chunked:
        handler.send_header("Transfer-Encoding", "chunked")
    else:
        handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write((b"%x\r\n" % len(body) if chunked else b"") + body[:n])
    handler.wfile.flush()
    # The client reads the head and the bytes before the connection goes.
    time.sleep(0.3)
    if hang:
        time.sleep(600)
    reset(handler)


def serve_tls(server, cert, key, tls_max=None):
    """Puts TLS with the certificate on the server's socket: 1.2 and later,
    or with tls_max "1.1" only the old versions a client must refuse."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if tls_max == "1.1":
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.set_ciphers("ALL:@SECLEVEL=0")
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
