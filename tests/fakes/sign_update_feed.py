#!/usr/bin/env python3
"""Signs update manifests with Ed25519 the way the maker's feed does.

usage: sign_update_feed.py --line TEXT --manifest FILE --out FILE
                           [--key-file FILE] [--tamper flip|otherkey]

The signed message is TEXT and a line feed, then the manifest's bytes as
they are. The envelope {"manifest", "signature"} (both standard base64) is
written to --out. --key-file holds the private key's 32-byte seed in
hexadecimal (default: update_test_key.txt beside this script). Tampering:
"flip" flips a byte of the manifest after signing, "otherkey" signs with a
fresh key nobody trusts.
"""
import argparse
import base64
import json
import os

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--line", required=True)
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--key-file", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "update_test_key.txt"))
    ap.add_argument("--tamper", default="")
    args = ap.parse_args()
    with open(args.key_file) as f:
        key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(f.read().strip()))
    if args.tamper == "otherkey":
        key = Ed25519PrivateKey.generate()
    with open(args.manifest, "rb") as f:
        manifest = f.read()
    signature = key.sign(args.line.encode() + b"\n" + manifest)
    if args.tamper == "flip":
        manifest = bytearray(manifest)
        manifest[len(manifest) // 2] ^= 0x01
        manifest = bytes(manifest)
    envelope = {"manifest": base64.b64encode(manifest).decode(),
                "signature": base64.b64encode(signature).decode()}
    with open(args.out, "w") as f:
        json.dump(envelope, f)


if __name__ == "__main__":
    main()
