#!/usr/bin/python3 -I
"""Makes the detached CMS fixtures of the signature tests with openssl cms.

usage: make_cms_fixtures.py FOLDER

Writes into FOLDER the data file, a test CA, two signers and one file per
case: DER and base64 forms, openssl's other output shapes and byte-exact
splices of the DER signature (see cms_splice.py).
"""
import base64
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # the source tree stays clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
import cms_splice  # noqa: E402

TIME_STAMP_TOKEN = "1.2.840.113549.1.9.16.2.14"
SHA384 = "2.16.840.1.101.3.4.2.2"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def write(out, name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def read(out, name):
    with open(os.path.join(out, name), "rb") as f:
        return f.read()


def lines64(der):
    text = base64.b64encode(der).decode()
    return "".join(text[i : i + 64] + "\n" for i in range(0, len(text), 64)).encode()


def pem_body(pem):
    return base64.b64decode(b"".join(l for l in pem.splitlines() if not l.startswith(b"-----")))


def main():
    out = sys.argv[1]
    os.makedirs(out, mode=0o700, exist_ok=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "30", "-subj", "/CN=Molvex test signing CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", cwd=out)
    for name in ("signer", "second"):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", f"/CN=Molvex test {name}", cwd=out)
        write(out, f"{name}.ext", b"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              b"subjectKeyIdentifier=hash\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.pem", "-days", "30", "-extfile", f"{name}.ext", cwd=out)
    write(out, "data.txt", "Протокол испытаний № 1\n".encode() * 100)

    sign = ["cms", "-sign", "-binary", "-md", "sha256", "-in", "data.txt", "-signer", "signer.pem",
            "-inkey", "signer.key", "-outform", "DER"]
    openssl(*sign, "-out", "detached.der", cwd=out)
    openssl(*sign, "-stream", "-out", "stream.der", cwd=out)
    openssl(*sign, "-nodetach", "-out", "nodetach.der", cwd=out)
    openssl(*sign, "-noattr", "-out", "noattr.der", cwd=out)
    openssl(*sign, "-keyid", "-out", "keyid.der", cwd=out)
    openssl(*sign, "-signer", "second.pem", "-inkey", "second.key", "-out", "two.der", cwd=out)

    der = read(out, "detached.der")
    b64 = lines64(der)
    write(out, "detached.b64", b64)
    write(out, "crlf.b64", b"\r\n" + b64.replace(b"\n", b"\r\n") + b"  ")
    first = b64.index(b"\n")
    write(out, "space.b64", b64[:20] + b" " + b64[20:])
    write(out, "linefeed-first.der", b"\n" + der)
    write(out, "trailing.der", der + b"\x00\x00")
    assert first == 64

    s = cms_splice.Signature(der)
    s.add_certificates(pem_body(read(out, "ca.pem")))
    s.add_unsigned(cms_splice.attribute(TIME_STAMP_TOKEN, cms_splice.encode(cms_splice.SEQUENCE,
                                                                             cms_splice.oid("1.2.3"))))
    write(out, "extended.der", s.dump())

    s = cms_splice.Signature(der)
    s.set_signature_value(s.flip_last_byte(s.signature_value()))
    write(out, "sigvalue.der", s.dump())

    s = cms_splice.Signature(der)
    i = next(i for i, f in enumerate(s.signer) if f[0] == cms_splice.SIGNED_ATTRS)
    s.signer[i] = s.flip_last_byte(s.signer[i])
    write(out, "signedattr.der", s.dump())

    s = cms_splice.Signature(der)
    s.fields[1] = cms_splice.encode(cms_splice.SET, cms_splice.encode(cms_splice.SEQUENCE, cms_splice.oid(SHA384)))
    write(out, "digestalg.der", s.dump())

    # The splicer itself must leave an unedited signature byte for byte.
    assert cms_splice.Signature(der).dump() == der


if __name__ == "__main__":
    main()
