"""Writes package fixtures for the import and projection tests:
    make_import_package.py OUTDIR KIND...
writes OUTDIR/KIND.zip for each kind."""

import hashlib
import io
import json
import sys
import zipfile

FILES = [
    # path, kind, signs, content, method
    ("protocol.zip", "electronic", "", b"PK electronic protocol\n" * 40, zipfile.ZIP_STORED),
    ("signed/protocol.pdf.sig", "signature", "protocol.pdf", b"\x30\x82 signature of the protocol", zipfile.ZIP_DEFLATED),
    ("protocol.pdf", "electronic", "", b"%PDF-1.4 protocol <1> & co\n" * 60, zipfile.ZIP_DEFLATED),
    ("Protocol.jpg", "scan", "", b"\xff\xd8 protocol scan\n" * 50, zipfile.ZIP_DEFLATED),
    ("Protocol.jpg.sig", "signature", "Protocol.jpg", b"\x30\x82 signature of the scan", zipfile.ZIP_STORED),
    ("akt.pdf", "scan", "", b"%PDF-1.4 act scan\n" * 45, zipfile.ZIP_DEFLATED),
    ("akt.pdf.sig", "signature", "akt.pdf", b"\x30\x82 signature of the act", zipfile.ZIP_DEFLATED),
    ("aktn.pdf", "electronic", "", b"%PDF-1.4 act\n" * 30, zipfile.ZIP_DEFLATED),
    ("akt.scan.pdf", "scan", "", b"%PDF-1.4 not an act\n" * 20, zipfile.ZIP_DEFLATED),
    ("scans/page1.pdf", "scan", "", b"%PDF-1.4 page one\n" * 70, zipfile.ZIP_DEFLATED),
    ("scans/page1.sig", "signature", "scans/page1.pdf", b"\x30\x82 signature of page one", zipfile.ZIP_DEFLATED),
    ("notes.txt", "attachment", "", b"notes\n", zipfile.ZIP_STORED),
]


class Unseekable(io.RawIOBase):
    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def sha(b):
    return hashlib.sha256(b).hexdigest()


def info(name, i, method=zipfile.ZIP_DEFLATED, folder=False):
    zi = zipfile.ZipInfo(name, date_time=(2024, 3, 1 + i % 20, 12, i, 2 * i))
    zi.create_system = 3
    zi.external_attr = ((0o040755 << 16) | 0x10) if folder else (0o100640 << 16)
    zi.compress_type = method
    return zi


def manifest(title="Протокол испытаний <1> & co", pdate="05.03.2024", files=FILES, source=77):
    m = {
        "number": "П-7/2024",
        "title": title,
        "version": 3,
        "files": [dict([("path", p), ("sha256", sha(c).upper() if i % 2 else sha(c))]
                       + ([("kind", k)] if k else []) + ([("signs", s)] if s else []))
                  for i, (p, k, s, c, _) in enumerate(files)],
        "protocolFields": [
            {"key": "customer", "label": "Заказчик", "group": "Протокол", "value": "ООО «Испытатель»"},
            {"key": "pdate", "label": "Дата утверждения", "group": "Протокол", "value": pdate},
        ],
        "actPresent": True,
    }
    if source:
        m["sourceId"] = source
    return m


def write(z, m, files=FILES):
    # The manifest comes first and folders sit among the files, so a
    # projection has to drop them wherever they are.
    z.writestr(info("manifest.json", 0), json.dumps(m, ensure_ascii=False).encode())
    z.writestr(info("signed/", 1, zipfile.ZIP_STORED, folder=True), b"")
    for i, (p, k, s, c, method) in enumerate(files):
        if p == "scans/page1.pdf":
            z.writestr(info("scans/", 2, zipfile.ZIP_STORED, folder=True), b"")
        zi = info(p, i + 3, method)
        if p == "akt.scan.pdf":
            zi.comment = b"entry comment"
            zi.extra = b"\xaa\xbb\x04\x00data"
        z.writestr(zi, c)


def make(kind, out):
    f = open(out, "wb")
    target = Unseekable(f) if kind == "rich_streamed" else f
    z = zipfile.ZipFile(target, "w")
    if kind in ("rich", "rich_streamed"):
        write(z, manifest())
    elif kind == "rich_retitled":
        write(z, manifest(title="Протокол испытаний (исправлен)"))
    elif kind == "rich_later":
        m = manifest()
        m["version"] = 4
        write(z, m)
    elif kind == "protocol_only":
        files = [x for x in FILES if x[0] in ("protocol.zip", "protocol.pdf", "signed/protocol.pdf.sig")]
        write(z, manifest(files=files), files=files)
    elif kind == "no_pdate":
        write(z, manifest(pdate="2024-02-30", source=0))
    else:
        raise SystemExit("unknown kind " + kind)
    z.close()
    f.close()


def main():
    outdir = sys.argv[1]
    for kind in sys.argv[2:]:
        make(kind, outdir + "/" + kind + ".zip")


if __name__ == "__main__":
    main()
