"""Writes server package fixtures for the archive tests:
    make_package.py OUTDIR KIND...
writes OUTDIR/KIND.zip for each kind: a valid package or one with a defect.
The kinds with scans to sign locally ("signed", "signed_occupied") carry
detached CMS signatures made by openssl with OUTDIR/key.pem and
OUTDIR/cert.pem, which the caller provides."""

import hashlib
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

A = b"%PDF-1.4 protocol\n" * 50
B = b"scan of page two\n" * 30
S = b"\x30\x82detached signature"


class Unseekable(io.RawIOBase):
    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def sha(b):
    return hashlib.sha256(b).hexdigest()


def info(name, system=3, attr=0o100644 << 16, method=zipfile.ZIP_DEFLATED):
    zi = zipfile.ZipInfo(name, date_time=(2024, 3, 1, 12, 0, 0))
    zi.create_system = system
    zi.external_attr = attr
    zi.compress_type = method
    return zi


def base_manifest():
    return {
        "number": "12/34-П",
        "title": "Протокол испытаний <1> & co",
        "version": 2,
        "sourceId": 42,
        "actPresent": True,
        "protocolFields": [{"key": "pdate", "label": "Дата утверждения", "group": "", "value": "2024-03-01"}],
        "files": [
            {"path": "protocol.pdf", "sha256": sha(A), "kind": "electronic"},
            {"path": "scans/page2.pdf", "sha256": sha(B), "kind": "scan"},
            {"path": "scans/page2.sig", "sha256": sha(S), "kind": "signature", "signs": "scans/page2.pdf"},
        ],
    }


CONTENT = {"protocol.pdf": A, "scans/page2.pdf": B, "scans/page2.sig": S}


def write(z, manifest, content=None, extra=(), folder=True, manifest_text=None):
    content = dict(CONTENT if content is None else content)
    if folder:
        z.writestr(info("scans/", attr=(0o040755 << 16) | 0x10), b"")
    for name, data in content.items():
        z.writestr(info(name), data)
    for zi, data in extra:
        z.writestr(zi, data)
    text = manifest_text if manifest_text is not None else json.dumps(manifest, ensure_ascii=False)
    z.writestr(info("manifest.json"), text.encode() if isinstance(text, str) else text)


P1 = b"%PDF-1.4 scan of page one\n" * 40

# The local signature path of scans/page1.pdf signed with the thumbprint "AB"
# twenty times in the long format.
OCCUPIED = "local-signatures/ff30a1dc2d9d3e2224bd1ed6c8ce01b67dd4dc293f8d06ff08bf357942062466/signature.sig"


def cms_sign(outdir, data):
    with tempfile.NamedTemporaryFile(dir=outdir) as doc:
        doc.write(data)
        doc.flush()
        return subprocess.run(
            ["openssl", "cms", "-sign", "-binary", "-in", doc.name, "-signer", os.path.join(outdir, "cert.pem"),
             "-inkey", os.path.join(outdir, "key.pem"), "-outform", "DER"],
            check=True, stdout=subprocess.PIPE).stdout


def signed_package(outdir, occupied):
    """Scans to sign: page one unsigned, page two with a real signature, and
    a signature that claims page one but signs page two."""
    content = {
        "protocol.pdf": A,
        "scans/page1.pdf": P1,
        "scans/page2.pdf": B,
        "scans/page2.pdf.sig": cms_sign(outdir, B),
        "scans/wrong.sig": cms_sign(outdir, B),
    }
    files = [
        {"path": "protocol.pdf", "sha256": sha(A), "kind": "electronic"},
        {"path": "scans/page1.pdf", "sha256": sha(P1), "kind": "scan"},
        {"path": "scans/page2.pdf", "sha256": sha(B), "kind": "scan"},
        {"path": "scans/page2.pdf.sig", "sha256": sha(content["scans/page2.pdf.sig"]), "kind": "signature",
         "signs": "scans/page2.pdf"},
        {"path": "scans/wrong.sig", "sha256": sha(content["scans/wrong.sig"]), "kind": "signature",
         "signs": "scans/page1.pdf"},
    ]
    if occupied:
        content[OCCUPIED] = b"not a signature"
        files.append({"path": OCCUPIED, "sha256": sha(b"not a signature"), "kind": "attachment"})
    m = {"number": "С-1" if not occupied else "С-2", "title": "Протокол со сканами", "version": 1, "files": files}
    return m, content


def kinds_package(kind):
    """Files of every issue kind, and names that only look like them."""
    blobs = {
        "kinds": [
            ("protocol.zip", b"PK attached protocol", "attachment"),
            ("signed/protocol.pdf", b"%PDF-1.4 signed protocol scan\n" * 20, "scan"),
            ("signed/protocol.pdf.sig", b"\x30\x82package signature of the protocol", "signature"),
            ("akt.pdf", b"%PDF-1.4 act scan\n" * 25, "scan"),
            ("techrecord.pdf", b"%PDF-1.4 technical record\n" * 10, ""),
            ("scans/akt.pdf", b"%PDF-1.4 act in a sub-folder\n" * 10, "scan"),
            ("akt.tar.gz", b"not an act", ""),
        ],
        "kinds_plain": [
            ("protocol.zip", b"PK attached protocol", "attachment"),
            ("AKT.PDF", b"%PDF-1.4 act in capitals\n" * 10, "scan"),
            ("aktn", b"act without extension", ""),
            ("techrecord.pdf", b"%PDF-1.4 technical record\n" * 10, "electronic"),
        ],
        "noact": [
            ("protocol.zip", b"PK attached protocol", "attachment"),
            ("techrecord.pdf", b"%PDF-1.4 technical record\n" * 10, ""),
            ("scans/akt.pdf", b"%PDF-1.4 act in a sub-folder\n" * 10, "scan"),
            ("akt.tar.gz", b"not an act", ""),
        ],
    }[kind]
    files, content = [], {}
    for path, data, k in blobs:
        f = {"path": path, "sha256": sha(data)}
        if k:
            f["kind"] = k
        if k == "signature":
            f["signs"] = "signed/protocol.pdf"
        files.append(f)
        content[path] = data
    m = {"number": "В-" + kind, "title": "Протокол с документами разных видов", "version": 1,
         "sourceId": {"kinds": 7, "kinds_plain": 8, "noact": 9}[kind],
         "actPresent": True, "files": files,
         "protocolFields": [{"key": "pdate", "label": "Дата утверждения", "group": "", "value": "2024-03-01"}]}
    return m, content


def simple(files, content):
    return {"number": "N-1", "title": "T", "version": 1, "files": files}, content


def main():
    outdir = sys.argv[1]
    for kind in sys.argv[2:]:
        make(kind, outdir + "/" + kind + ".zip")


def make(kind, out):
    m = base_manifest()
    f = open(out, "wb")
    target = Unseekable(f) if kind == "streamed" else f
    z = zipfile.ZipFile(target, "w")
    if kind in ("valid", "streamed"):
        write(z, m)
    elif kind == "shadowed":
        # Not a package: the same name first as a folder, then as a file.
        z.writestr(info("doc.pdf", attr=(0o040755 << 16) | 0x10), b"")
        z.writestr(info("doc.pdf"), A)
        z.writestr(info("dir.pdf", attr=(0o040755 << 16) | 0x10), b"")
        # One declaring more than 4 GiB, then the real one.
        z.writestr(info("big.pdf"), A)
        z.writestr(info("big.pdf"), A)
    elif kind in ("signed", "signed_occupied"):
        man, c = signed_package(os.path.dirname(out), kind == "signed_occupied")
        write(z, man, content=c)
    elif kind in ("kinds", "kinds_plain", "noact"):
        man, c = kinds_package(kind)
        write(z, man, content=c, folder=kind != "kinds_plain")
    elif kind == "nofolder":
        write(z, m, folder=False)
    elif kind == "upper":
        for d in m["files"]:
            d["sha256"] = d["sha256"].upper()
        m["files"].reverse()
        write(z, m)
    elif kind == "changed":
        c = dict(CONTENT)
        c["scans/page2.pdf"] = b"X" + B[1:]
        write(z, m, content=c)
    elif kind == "extra":
        write(z, m, extra=[(info("notes.txt"), b"unlisted")])
    elif kind == "dotdot":
        write(z, m, extra=[(info("../x"), b"escape")])
    elif kind == "symlink":
        write(z, m, extra=[(info("link", attr=0o120777 << 16), b"/etc/passwd")])
    elif kind == "many":
        write(z, m)
        for i in range(10002 - 5):
            z.writestr(info("pad/%05d" % i, method=zipfile.ZIP_STORED), b"")
    elif kind == "unneeded_folder":
        write(z, m, extra=[(info("empty/", attr=(0o040755 << 16) | 0x10), b"")])
    elif kind == "dup":
        write(z, m, extra=[(info("x"), b"1"), (info("x/", attr=(0o040755 << 16) | 0x10), b"")])
    elif kind == "folder_data":
        write(z, m, extra=[(info("dosdir", system=0, attr=0x10), b"data")])
    elif kind == "file_and_folder":
        man, c = simple([{"path": "a", "sha256": sha(b"1")}, {"path": "a/b", "sha256": sha(b"2")}], {"a": b"1", "a/b": b"2"})
        write(z, man, content=c, folder=False)
    elif kind == "listed_folder":
        man, c = simple([{"path": "d", "sha256": sha(b"")}], {})
        write(z, man, content=c, folder=False, extra=[(info("d/", attr=(0o040755 << 16) | 0x10), b"")])
    elif kind == "no_manifest":
        for name, data in CONTENT.items():
            z.writestr(info(name), data)
    elif kind == "missing_file":
        c = dict(CONTENT)
        del c["protocol.pdf"]
        write(z, m, content=c)
    elif kind == "trailing_space":
        write(z, m, manifest_text=json.dumps(m) + " \n\t ")
    elif kind == "trailing_value":
        write(z, m, manifest_text=json.dumps(m) + " {}")
    elif kind == "leading_space":
        m["number"] = " 12"
        write(z, m)
    elif kind == "source0":
        m["sourceId"] = 0
        write(z, m)
    elif kind == "nosource":
        del m["sourceId"]
        write(z, m)
    elif kind == "toomanyfiles":
        man = {"number": "N", "title": "T", "version": 1,
               "files": [{"path": "f%05d" % i, "sha256": "0" * 64} for i in range(10001)]}
        write(z, man, content={}, folder=False)
    elif kind == "files10000":
        c = {"f%05d" % i: b"" for i in range(10000)}
        man = {"number": "N", "title": "T", "version": 1,
               "files": [{"path": p, "sha256": sha(b"")} for p in c]}
        for name in c:
            z.writestr(info(name, method=zipfile.ZIP_STORED), b"")
        z.writestr(info("manifest.json"), json.dumps(man))
    elif kind == "capital_kind":
        m["files"][1]["kind"] = "Scan"
        write(z, m)
    elif kind == "sig_of_sig":
        m["files"].append({"path": "x.sig", "sha256": sha(b"s"), "kind": "signature", "signs": "scans/page2.sig"})
        c = dict(CONTENT)
        c["x.sig"] = b"s"
        write(z, m, content=c)
    elif kind == "sig_self":
        m["files"][2]["signs"] = "scans/page2.sig"
        write(z, m)
    elif kind == "signs_on_scan":
        m["files"][1]["signs"] = "protocol.pdf"
        write(z, m)
    elif kind.startswith("badpath_"):
        bad = {"colon": "a:b", "backslash": "a\\b", "dot": "./a", "double": "a//b", "root": "/a",
               "parent": "a/../b", "manifest": "manifest.json"}[kind[len("badpath_"):]]
        m["files"].append({"path": bad, "sha256": sha(b"z")})
        write(z, m)
    elif kind == "signed_by":
        m["files"][1]["signedBy"] = "Иванов"
        write(z, m)
    elif kind == "unknown_member":
        m["files"][0]["colour"] = "red"
        write(z, m)
    elif kind == "bad_digest":
        m["files"][0]["sha256"] = "abc"
        write(z, m)
    elif kind == "bzip2":
        c = dict(CONTENT)
        del c["protocol.pdf"]
        write(z, m, content=c, extra=[(info("protocol.pdf", method=zipfile.ZIP_BZIP2), A)])
    elif kind == "forged_size":
        write(z, m, extra=[(info("big1"), b""), (info("big2"), b"")])
    elif kind == "zip64":
        z.writestr(info("scans/", attr=(0o040755 << 16) | 0x10), b"")
        for name, data in CONTENT.items():
            with z.open(info(name), "w", force_zip64=True) as w:
                w.write(data)
        z.writestr(info("manifest.json"), json.dumps(m).encode())
    elif kind == "lying_size":
        write(z, m)
    elif kind in ("sizes_exact", "sizes_over"):
        z.writestr(info("big1"), b"")
        z.writestr(info("big2"), b"")
    elif kind == "big_manifest":
        m["title"] = "T" * (1 << 20)
        write(z, m)
    elif kind == "non_utf8":
        zi = info("caf\xe9")
        write(z, m, extra=[(zi, b"x")])
    else:
        raise SystemExit("unknown kind " + kind)
    z.close()
    f.close()
    if kind == "shadowed":
        forge_zip64_size(out, b"big.pdf", 5 << 30)
    if kind == "forged_size":
        forge_sizes(out, {b"big1": 0xFFFFFFF0, b"big2": 0x10})
    if kind == "sizes_exact":
        forge_sizes(out, {b"big1": 0xFFFFFFF0, b"big2": 0x10})
    if kind == "sizes_over":
        forge_sizes(out, {b"big1": 0xFFFFFFF0, b"big2": 0x11})
    if kind == "lying_size":
        forge_sizes(out, {b"protocol.pdf": len(A) - 1})
    if kind == "non_utf8":
        rename_entry(out, "caf\xe9".encode("utf-8"), b"caf\xe9")


def central_records(data):
    i = data.rfind(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HII", data, i + 10)
    p = offset
    for _ in range(count):
        nlen, elen, clen = struct.unpack_from("<HHH", data, p + 28)
        yield p, data[p + 46:p + 46 + nlen]
        p += 46 + nlen + elen + clen


def forge_sizes(path, sizes):
    data = bytearray(open(path, "rb").read())
    for p, name in list(central_records(bytes(data))):
        if name in sizes:
            struct.pack_into("<I", data, p + 24, sizes[name])
    open(path, "wb").write(bytes(data))


def forge_zip64_size(path, name, size):
    """Gives the first central record of that name a ZIP64 field declaring
    size uncompressed bytes."""
    data = bytes(open(path, "rb").read())
    for p, n in central_records(data):
        if n == name:
            nlen, elen, clen = struct.unpack_from("<HHH", data, p + 28)
            rec = bytearray(data[p:p + 46 + nlen + elen + clen])
            struct.pack_into("<I", rec, 24, 0xFFFFFFFF)
            struct.pack_into("<H", rec, 30, elen + 12)
            field = struct.pack("<HHQ", 1, 8, size)
            rec[46 + nlen + elen:46 + nlen + elen] = field
            data = data[:p] + bytes(rec) + data[p + 46 + nlen + elen + clen:]
            i = data.rfind(b"PK\x05\x06")
            cd_size = struct.unpack_from("<I", data, i + 12)[0]
            data = data[:i + 12] + struct.pack("<I", cd_size + 12) + data[i + 16:]
            break
    open(path, "wb").write(data)


def rename_entry(path, old, new):
    # The name is patched in both headers, keeping its length.
    data = open(path, "rb").read()
    assert len(old) == len(new) + 1
    out = data.replace(old, new + b"_")
    open(path, "wb").write(out)


if __name__ == "__main__":
    main()
