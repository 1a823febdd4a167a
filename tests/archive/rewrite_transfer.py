"""Rewrites a transfer ZIP the way a damaged or forged one would look:
    rewrite_transfer.py IN OUT MODE [ARGS...]
Modes:
    alter NAME                  one byte of NAME changed, inventory kept
    replace ID PACKAGE          packages/ID/package.zip replaced by PACKAGE,
                                its record's "packageHash" and both inventory
                                lines rewritten to match
    deflate NAME                NAME written deflated
    folder NAME                 a folder entry NAME added before the inventory
    drop-line                   the inventory's last line removed
Every other entry is copied as it is, in its order."""

import hashlib
import json
import sys
import zipfile

INVENTORY = "molvex-archive-transfer.json"


def sha(b):
    return hashlib.sha256(b).hexdigest()


def main():
    src, out, mode, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    with zipfile.ZipFile(src) as z:
        items = [(i, z.read(i)) for i in z.infolist()]
    inv = json.loads(dict((i.filename, b) for i, b in items)[INVENTORY])
    lines = dict((f["path"], f) for f in inv["files"])
    content = dict((i.filename, b) for i, b in items)
    methods = {}

    def put(name, data):
        content[name] = data
        lines[name]["size"] = len(data)
        lines[name]["sha256"] = sha(data)

    if mode == "alter":
        b = bytearray(content[args[0]])
        b[len(b) // 2] ^= 0x55
        content[args[0]] = bytes(b)
    elif mode == "replace":
        pkg, rec = "packages/%s/package.zip" % args[0], "packages/%s/entry.json" % args[0]
        with open(args[1], "rb") as f:
            data = f.read()
        put(pkg, data)
        record = json.loads(content[rec])
        record["packageHash"] = sha(data)
        put(rec, (json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n").encode())
    elif mode == "deflate":
        methods[args[0]] = zipfile.ZIP_DEFLATED
    elif mode == "drop-line":
        inv["files"].pop()
    elif mode != "folder":
        sys.exit("unknown mode " + mode)
    if mode != "drop-line":
        inv["files"] = [lines[f["path"]] for f in inv["files"]]

    with zipfile.ZipFile(out, "w") as w:
        for i, _ in items:
            name = i.filename
            if name == INVENTORY:
                if mode == "folder":
                    zi = zipfile.ZipInfo(args[0])
                    zi.external_attr = (0o040755 << 16) | 0x10
                    w.writestr(zi, b"")
                w.writestr(INVENTORY, json.dumps(inv, separators=(",", ":")), zipfile.ZIP_DEFLATED)
                continue
            zi = zipfile.ZipInfo(name)
            zi.external_attr = i.external_attr
            zi.compress_type = methods.get(name, zipfile.ZIP_STORED)
            w.writestr(zi, content[name])


if __name__ == "__main__":
    main()
