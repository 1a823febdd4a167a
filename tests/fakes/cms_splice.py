"""Byte-exact edits of a detached CMS signature, for tests and fakes.

Only the elements an edit names are re-encoded; every other byte stays as
openssl wrote it, so a spliced signature keeps its signer's identity unless
the edit is meant to change it. Works on DER of the single-signer shape
(ContentInfo, SignedData, one SignerInfo).
"""

SEQUENCE = 0x30
SET = 0x31
OCTET_STRING = 0x04
CERTIFICATES = 0xA0  # [0] constructed inside SignedData
CRLS = 0xA1
SIGNED_ATTRS = 0xA0  # [0] constructed inside SignerInfo
UNSIGNED_ATTRS = 0xA1


def header(buf, off=0):
    """(tag byte, header length, contents length) of the element at off."""
    tag = buf[off]
    first = buf[off + 1]
    if first < 0x80:
        return tag, 2, first
    count = first & 0x7F
    if count == 0:
        raise ValueError("indefinite length")
    return tag, 2 + count, int.from_bytes(buf[off + 2 : off + 2 + count], "big")


def children(contents):
    """The complete encodings of the elements one after another in contents."""
    out = []
    off = 0
    while off < len(contents):
        _, hl, cl = header(contents, off)
        out.append(contents[off : off + hl + cl])
        off += hl + cl
    return out


def contents_of(element):
    _, hl, cl = header(element)
    return element[hl : hl + cl]


def encode(tag, contents):
    n = len(contents)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + contents


def oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    values = [parts[0] * 40 + parts[1]] + parts[2:]
    body = b""
    for v in values:
        digits = [v & 0x7F]
        v >>= 7
        while v:
            digits.append(0x80 | (v & 0x7F))
            v >>= 7
        body += bytes(reversed(digits))
    return encode(0x06, body)


def attribute(dotted, *values):
    """An Attribute: the type and a SET of the given complete encodings."""
    return encode(SEQUENCE, oid(dotted) + encode(SET, b"".join(values)))


class Signature:
    """The SignedData fields and the SignerInfo fields, as complete encodings."""

    def __init__(self, der):
        info = children(contents_of(der))
        self.content_type = info[0]
        self.fields = children(contents_of(children(contents_of(info[1]))[0]))
        self.signer = children(contents_of(children(contents_of(self.fields[-1]))[0]))

    def dump(self):
        fields = self.fields[:-1] + [encode(SET, encode(SEQUENCE, b"".join(self.signer)))]
        signed_data = encode(SEQUENCE, b"".join(fields))
        return encode(SEQUENCE, self.content_type + encode(0xA0, signed_data))

    def field(self, tag):
        for i, f in enumerate(self.fields):
            if f[0] == tag and i >= 3:
                return i
        return None

    def add_certificates(self, *certs):
        i = self.field(CERTIFICATES)
        if i is None:
            self.fields.insert(3, encode(CERTIFICATES, b"".join(certs)))
        else:
            self.fields[i] = encode(CERTIFICATES, contents_of(self.fields[i]) + b"".join(certs))

    def add_unsigned(self, *attributes):
        if self.signer[-1][0] == UNSIGNED_ATTRS:
            self.signer[-1] = encode(UNSIGNED_ATTRS, contents_of(self.signer[-1]) + b"".join(attributes))
        else:
            self.signer.append(encode(UNSIGNED_ATTRS, b"".join(attributes)))

    def signature_index(self):
        return next(i for i, f in enumerate(self.signer) if f[0] == OCTET_STRING)

    def signature_value(self):
        return contents_of(self.signer[self.signature_index()])

    def set_signature_value(self, value):
        self.signer[self.signature_index()] = encode(OCTET_STRING, value)

    def flip_last_byte(self, element):
        return element[:-1] + bytes([element[-1] ^ 0x01])
