"""fake_service.py as the laboratory server with one extension, over TLS
with a test CA of its own (ca/ in the given folder), for the script tests of
the release executables. The extension's control routes are reached with
post() and get()."""

import json
import os
import subprocess
import sys
import urllib.request

FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")


class TLSLab:
    def __init__(self, root, extension):
        self.ca = os.path.join(root, "ca")
        subprocess.run([sys.executable, os.path.join(FAKES, "make_test_ca.py"), self.ca], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(FAKES, "fake_service.py"), "--role", "lab", "--extension", extension,
             "--cert", os.path.join(self.ca, "server.pem"), "--key", os.path.join(self.ca, "server.key")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        words = self.proc.stdout.readline().split()
        self.port, self.control = int(words[1]), int(words[2])

    def post(self, path, value):
        req = urllib.request.Request(f"http://127.0.0.1:{self.control}{path}", data=json.dumps(value).encode(),
                                     method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.read()

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.control}{path}", timeout=10) as r:
            return json.loads(r.read())

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
