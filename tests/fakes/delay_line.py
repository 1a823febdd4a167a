"""A TCP relay on a loopback port that passes every byte, and the end or
reset of each direction, on only after a delay, as a slow network does.
Each piece waits a random time between low and high seconds but never
overtakes the one before it, so a connection's close may arrive later than
the answer before it by up to the spread, as on a real line with jitter.
Standard library only; TLS goes through untouched."""
import queue
import random
import socket
import struct
import threading
import time

END = object()
RESET = object()


def reset(sock):
    """Closes with a reset instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass


class Pair:
    """One relayed connection: both sockets close once both directions end."""

    def __init__(self, client, upstream):
        self.sockets = (client, upstream)
        self.lock = threading.Lock()
        self.open = 2

    def ended(self, with_reset=False):
        with self.lock:
            self.open -= 1
            last = self.open == 0
        if with_reset:
            for s in self.sockets:
                reset(s)
        elif last:
            for s in self.sockets:
                try:
                    s.close()
                except OSError:
                    pass


def direction(pair, src, dst, low, high):
    pieces = queue.Queue()
    due = [0.0]

    def later(item):
        due[0] = max(due[0], time.monotonic() + random.uniform(low, high))
        pieces.put((due[0], item))

    def read():
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                return later(RESET)
            if not data:
                return later(END)
            later(data)

    def write():
        while True:
            when, item = pieces.get()
            wait = when - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                if item is RESET:
                    return pair.ended(with_reset=True)
                if item is END:
                    dst.shutdown(socket.SHUT_WR)
                    return pair.ended()
                dst.sendall(item)
            except OSError:
                return pair.ended(with_reset=True)

    threading.Thread(target=read, daemon=True).start()
    threading.Thread(target=write, daemon=True).start()


def serve(upstream_port, low, high):
    """Starts the relay to 127.0.0.1:upstream_port; returns its own port."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def accept():
        while True:
            client, _ = listener.accept()
            try:
                upstream = socket.create_connection(("127.0.0.1", upstream_port))
            except OSError:
                reset(client)
                continue
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pair = Pair(client, upstream)
            direction(pair, client, upstream, low, high)
            direction(pair, upstream, client, low, high)

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]
