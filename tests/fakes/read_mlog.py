#!/usr/bin/python3
"""An independent reader of ".mlog" journal files, for tests.

usage: read_mlog.py FILE KEY_MATERIAL LABEL

Checks the layout ("MLOG", 0, version 1, 32-byte salt, 12-byte nonce,
ciphertext, 16-byte tag), derives the key with HKDF-SHA256 (the key material
as its ASCII bytes, the salt from the header, the label as info), opens the
AES-256-GCM seal with the 38 header bytes as associated data and prints the
records as one JSON array. Any failure exits with status 1 and a reason on
stderr. Needs python3-cryptography (Debian's /usr/bin/python3).
"""

import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: read_mlog.py FILE KEY_MATERIAL LABEL")
    path, material, label = sys.argv[1], sys.argv[2].encode("ascii"), sys.argv[3].encode("ascii")
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 38 + 12 + 16:
        sys.exit("too short")
    if data[:5] != b"MLOG\x00" or data[5] != 1:
        sys.exit("bad magic or version")
    header, nonce, sealed = data[:38], data[38:50], data[50:]
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=header[6:38], info=label).derive(material)
    plaintext = AESGCM(key).decrypt(nonce, sealed, header)
    records = [json.loads(line) for line in plaintext.decode("utf-8").split("\n") if line]
    json.dump(records, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
