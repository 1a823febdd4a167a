#!/usr/bin/env python3
"""Makes a private test CA and server certificates with the openssl CLI.

usage: make_test_ca.py FOLDER

Writes into FOLDER: ca.pem/ca.key (the test CA), server.pem/server.key
(SAN localhost and 127.0.0.1, signed by the CA), wrongsan.pem/wrongsan.key
(SAN other.invalid only), other-ca.pem and stranger.pem/stranger.key (a
server certificate from a CA nobody trusts).
"""
import os
import subprocess
import sys


def run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ca(name, cwd):
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "30",
        "-subj", f"/CN=Molvex test {name}", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cwd)


def leaf(name, issuer, san, cwd):
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=cwd)
    with open(os.path.join(cwd, f"{name}.ext"), "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem", "-CAkey", f"{issuer}.key",
        "-CAcreateserial", "-out", f"{name}.pem", "-days", "30", "-extfile", f"{name}.ext", cwd=cwd)


def main():
    out = sys.argv[1]
    os.makedirs(out, mode=0o700, exist_ok=True)
    ca("ca", out)
    ca("other-ca", out)
    leaf("server", "ca", "DNS:localhost,IP:127.0.0.1,IP:::1", out)
    leaf("wrongsan", "ca", "DNS:other.invalid", out)
    leaf("stranger", "other-ca", "DNS:localhost,IP:127.0.0.1", out)


if __name__ == "__main__":
    main()
