#!/usr/bin/env python3
"""Writes the macOS update package of the tests: a ZIP with one
"Molvex Pelorin.app" (Info.plist, the main executable, a resource) and,
with --hostile, one fault only the helper's unpacker refuses.

usage: make_update_package.py --out FILE --executable FILE --version V
                              --identifier ID [--module FILE] [--hostile NAME]
                              [--macosx]

--module adds the window module beside the executable, as a build that
opens windows ships it.
"""
import argparse
import os
import struct
import unicodedata
import zipfile

APP = "Molvex Pelorin.app/"


def plist(version, identifier):
    pairs = [("CFBundleExecutable", "MolvexPelorin"), ("CFBundleIdentifier", identifier),
             ("CFBundlePackageType", "APPL"), ("CFBundleShortVersionString", version),
             ("CFBundleVersion", version)]
    body = "".join("<key>%s</key><string>%s</string>" % p for p in pairs)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>%s</dict></plist>\n'
            % body).encode()


def entry(name, mode):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.create_system = 3
    info.external_attr = mode << 16
    if name.endswith("/"):
        info.external_attr |= 0x10
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def patch_sizes(path, name, declared):
    """Gives the entry a declared uncompressed size other than its data's,
    in the local header and the central directory alike."""
    data = bytearray(open(path, "rb").read())
    raw = name.encode()
    at = 0
    while True:
        at = data.find(b"PK\x03\x04", at)
        if at < 0:
            break
        n, m = struct.unpack_from("<HH", data, at + 26)
        if bytes(data[at + 30:at + 30 + n]) == raw:
            struct.pack_into("<I", data, at + 22, declared)
        at += 4
    at = 0
    while True:
        at = data.find(b"PK\x01\x02", at)
        if at < 0:
            break
        n = struct.unpack_from("<H", data, at + 28)[0]
        if bytes(data[at + 46:at + 46 + n]) == raw:
            struct.pack_into("<I", data, at + 24, declared)
        at += 4
    open(path, "wb").write(bytes(data))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--executable", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--identifier", required=True)
    ap.add_argument("--module", default="")
    ap.add_argument("--hostile", default="")
    ap.add_argument("--macosx", action="store_true")
    args = ap.parse_args()
    exe = open(args.executable, "rb").read()
    h = args.hostile
    patch = None
    with zipfile.ZipFile(args.out, "w") as z:
        if h == "other":
            z.writestr(entry("Other.app/", 0o40755), b"")
        z.writestr(entry(APP, 0o40755), b"")
        z.writestr(entry(APP + "Contents/", 0o40755), b"")
        z.writestr(entry(APP + "Contents/Info.plist", 0o100644), plist(args.version, args.identifier))
        z.writestr(entry(APP + "Contents/MacOS/MolvexPelorin", 0o100755), exe)
        if args.module:
            z.writestr(entry(APP + "Contents/MacOS/" + os.path.basename(args.module), 0o100644),
                       open(args.module, "rb").read())
        # Written executable: the unpacker still makes it 0644.
        z.writestr(entry(APP + "Contents/Resources/readme.txt", 0o100755), b"Molvex Pelorin\n")
        if args.macosx:
            z.writestr(entry("__MACOSX/", 0o40755), b"")
            z.writestr(entry("__MACOSX/Molvex Pelorin.app/Contents/._Info.plist", 0o100644), b"\x00\x05\x16\x07")
        if h == "dotdot":
            z.writestr(entry(APP + "Contents/../../escaped.txt", 0o100644), b"x")
        elif h == "symlink":
            z.writestr(entry(APP + "Contents/link", 0o120777), b"/etc/passwd")
        elif h == "fifo":
            z.writestr(entry(APP + "Contents/pipe", 0o010644), b"")
        elif h == "case":
            z.writestr(entry(APP + "Contents/a", 0o100644), b"a")
            z.writestr(entry(APP + "Contents/A", 0o100644), b"A")
        elif h == "nfd":
            z.writestr(entry(APP + "Contents/" + unicodedata.normalize("NFC", "é"), 0o100644), b"1")
            z.writestr(entry(APP + "Contents/" + unicodedata.normalize("NFD", "é"), 0o100644), b"2")
        elif h == "many":
            for i in range(4097 - 5):
                z.writestr(entry(APP + "Contents/Resources/f%05d" % i, 0o100644), b"")
        elif h == "budget":
            z.writestr(entry(APP + "Contents/Resources/big.bin", 0o100644), b"x" * 64)
            patch = (APP + "Contents/Resources/big.bin", (1 << 30) + 1)
        elif h == "short":
            z.writestr(entry(APP + "Contents/Resources/short.bin", 0o100644), b"y" * 64)
            patch = (APP + "Contents/Resources/short.bin", 65)
        elif h and h != "other":
            raise SystemExit("unknown hostile package " + h)
    if patch:
        patch_sizes(args.out, *patch)


if __name__ == "__main__":
    main()
