"""Writes ZIP fixtures for the ZIP tests, one kind per call:
    make_fixture.py KIND OUTPUT [ARGS...]
Each kind stands for one way real producers write archives, or one defect."""

import io
import struct
import sys
import zipfile
import zlib


class Unseekable(io.RawIOBase):
    """A write-only stream, so that zipfile streams data descriptors."""

    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def info(name, system=3, attr=0o100644 << 16, method=zipfile.ZIP_DEFLATED):
    zi = zipfile.ZipInfo(name, date_time=(2020, 5, 17, 13, 45, 30))
    zi.create_system = system
    zi.external_attr = attr
    zi.compress_type = method
    return zi


def basic(z, method):
    z.writestr(info("a.txt", method=method), b"hello\n")
    z.writestr(info("dir/b.bin", method=method), bytes(range(256)) * 40)
    z.writestr(info("empty", method=method), b"")


def main():
    kind, out = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    if kind == "sparse64":
        return sparse64(out, int(args[0]))
    with open(out, "wb") as f:
        target = Unseekable(f) if kind == "streamed" else f
        with zipfile.ZipFile(target, "w") as z:
            if kind == "stored":
                basic(z, zipfile.ZIP_STORED)
            elif kind in ("deflated", "streamed"):
                basic(z, zipfile.ZIP_DEFLATED)
            elif kind == "zip64":
                for name, data in (("a.txt", b"hello\n"), ("b.txt", b"x" * 5000)):
                    with z.open(info(name), "w", force_zip64=True) as w:
                        w.write(data)
            elif kind == "types":
                z.writestr(info("file.txt"), b"data")
                z.writestr(info("unixdir/", attr=(0o040755 << 16) | 0x10), b"")
                z.writestr(info("unixdir-noslash", attr=0o040755 << 16), b"")
                z.writestr(info("dosdir", system=0, attr=0x10), b"")
                z.writestr(info("ntfsdir", system=10, attr=0x10), b"")
                z.writestr(info("dosfile", system=0, attr=0x20), b"x")
                z.writestr(info("link", attr=0o120777 << 16), b"file.txt")
                z.writestr(info("fifo", attr=0o010644 << 16), b"")
                z.writestr(info("nomode", attr=0), b"y")
                z.writestr(info("macfile", system=19, attr=0o100600 << 16), b"z")
                z.writestr(info("amiga", system=1, attr=0o040755 << 16), b"w")
            elif kind == "duplicates":
                z.writestr(info("same.txt"), b"first")
                z.writestr(info("same.txt"), b"second")
            elif kind == "bzip2":
                z.writestr(info("a.txt", method=zipfile.ZIP_BZIP2), b"hello\n")
            elif kind == "lzma":
                z.writestr(info("a.txt", method=zipfile.ZIP_LZMA), b"hello\n")
            elif kind == "fields":
                zi = info("with-extra.txt")
                zi.extra = struct.pack("<HH4s", 0xCAFE, 4, b"abcd")
                zi.comment = b"entry comment"
                z.writestr(zi, b"extra and comment")
                z.writestr(info("\u043f\u0440\u043e\u0442\u043e\u043a\u043e\u043b.txt"), b"utf-8 name")
                z.writestr(info("RAWNAME.txt"), b"raw name bytes")
                z.comment = b"archive comment"
            elif kind == "many":
                for i in range(int(args[0])):
                    z.writestr(info("f%06d" % i, method=zipfile.ZIP_STORED), b"")
            else:
                sys.exit("unknown kind " + kind)
    if kind == "fields":
        data = open(out, "rb").read()
        # A name in a legacy code page: bytes that are not UTF-8, no flag.
        data = data.replace(b"RAWNAME", b"\x8e\x80\xe9\xff\x20\x21\x22")
        open(out, "wb").write(data)


def sparse64(out, big):
    """A ZIP64 archive with one stored entry of `big` zero bytes left as a
    hole, then a small entry and the ZIP64 end records."""
    crc = 0
    chunk = bytes(1 << 20)
    left = big
    while left:
        n = min(left, len(chunk))
        crc = zlib.crc32(chunk[:n], crc)
        left -= n
    entries = []
    with open(out, "wb") as f:
        def local(name, crc, size, zip64):
            extra = struct.pack("<HHQQ", 1, 16, size, size) if zip64 else b""
            s32 = 0xFFFFFFFF if zip64 else size
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, 0x6DAF, 0x50B1,
                                crc, s32, s32, len(name), len(extra)))
            f.write(name + extra)

        off = f.tell()
        local(b"big.bin", crc, big, True)
        f.seek(big, io.SEEK_CUR)
        entries.append((b"big.bin", crc, big, off))
        small = b"after the hole\n"
        off = f.tell()
        local(b"small.txt", zlib.crc32(small), len(small), False)
        f.write(small)
        entries.append((b"small.txt", zlib.crc32(small), len(small), off))
        cd = f.tell()
        for name, crc, size, off in entries:
            vals = []
            s32 = size
            if size >= 0xFFFFFFFF:
                vals += [size, size]
                s32 = 0xFFFFFFFF
            o32 = off
            if off >= 0xFFFFFFFF:
                vals.append(off)
                o32 = 0xFFFFFFFF
            extra = struct.pack("<HH", 1, 8 * len(vals)) + struct.pack("<%dQ" % len(vals), *vals) if vals else b""
            f.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, 0,
                                0x6DAF, 0x50B1, crc, s32, s32, len(name), len(extra), 0, 0, 0,
                                0o100644 << 16, o32))
            f.write(name + extra)
        end = f.tell()
        f.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, (3 << 8) | 45, 45, 0, 0,
                            len(entries), len(entries), end - cd, cd))
        f.write(struct.pack("<IIQI", 0x07064B50, 0, end, 1))
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries),
                            0xFFFFFFFF if end - cd >= 0xFFFFFFFF else end - cd,
                            0xFFFFFFFF if cd >= 0xFFFFFFFF else cd, 0))


if __name__ == "__main__":
    main()
