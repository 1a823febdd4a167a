"""Writes a server package with scans for the signing tests:
    make_scan_package.py OUT NUMBER SCANS
OUT gets a package of the protocol NUMBER (version 1) with an electronic
protocol and SCANS scans, "scans/s1.pdf" and on, each with its own bytes."""

import hashlib
import json
import sys
import zipfile


def main():
    out, number, scans = sys.argv[1], sys.argv[2], int(sys.argv[3])
    files, content = [], {}
    content["protocol.pdf"] = ("%PDF-1.4 protocol " + number + "\n").encode() * 20
    files.append({"path": "protocol.pdf", "kind": "electronic"})
    for i in range(1, scans + 1):
        name = "scans/s%d.pdf" % i
        content[name] = ("%%PDF-1.4 scan %d of %s\n" % (i, number)).encode() * 20
        files.append({"path": name, "kind": "scan"})
    for f in files:
        f["sha256"] = hashlib.sha256(content[f["path"]]).hexdigest()
    manifest = {"number": number, "title": "Протокол " + number, "version": 1, "files": files}
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in content.items():
            z.writestr(name, data)
        z.writestr("manifest.json", json.dumps(manifest, ensure_ascii=False).encode())


main()
