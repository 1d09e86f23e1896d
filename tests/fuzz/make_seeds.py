#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

Seeds are small on purpose: a few real images (the reference images, and images signed here
with the test keys), keys in PEM and DER, and signatures. The signatures are PKCS#1 v1.5, so
running this again gives the same files, apart from the elliptic-curve key, which is fresh.
"""
import hashlib
import struct
import sys
import zlib
from pathlib import Path

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, utils

ROOT = Path(__file__).resolve().parents[2]
KEYS = ROOT / "tests" / "keys"
REFERENCE = ROOT / "tests" / "data" / "reference-images"
CORPUS = ROOT / "tests" / "fuzz" / "corpus"

SWITCH_TYPE = 0x6B7261
APPLICATION = 0x01 << 24 | SWITCH_TYPE
KERNEL = 0x03 << 24 | SWITCH_TYPE
DIAGS = 0x06 << 24 | SWITCH_TYPE
NOS_APPLICATION = 0x08 << 24 | SWITCH_TYPE
REC_SIGNATURE = 3
REC_ALT_TYPE = 6
FIXED_DIGEST_TEXT = b"imgmgr application payload"  # as in fuzz_verify_signature.cpp


def private_key(name):
    return serialization.load_pem_private_key((KEYS / f"{name}.pem").read_bytes(), password=None)


def sign_digest(key, digest):
    return key.sign(digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))


def record(rtype, value):
    return struct.pack(">HH", rtype, 4 + len(value)) + value


def signature_record(signature):
    return record(REC_SIGNATURE, struct.pack(">H", len(signature)) + signature)


def component(magic, payload, records=None, version=0x01000000):
    """A form-3 component when records is a list (possibly empty), else form 1."""
    if records is None:
        body = payload
    else:
        chain = b"".join(records)
        hdr_len = 24 + len(chain)
        body = b"HDR3" + struct.pack(">HH", 0, hdr_len) + chain + payload
    rest = struct.pack(">II", len(body), magic) + struct.pack(">I", version) + body
    # Stored CRC: the register from 0xFFFFFFFF with no final inversion.
    crc = zlib.crc32(rest) ^ 0xFFFFFFFF
    return struct.pack(">I", crc) + rest


def signed(key_name, payload, magic=APPLICATION):
    signature = sign_digest(private_key(key_name), hashlib.sha256(payload).digest())
    return component(magic, payload, [signature_record(signature)])


def encoded_block(oid, digest, with_null):
    identifier = bytes([0x06, len(oid)]) + oid + (b"\x05\x00" if with_null else b"")
    body = bytes([0x30, len(identifier)]) + identifier + bytes([0x04, len(digest)]) + digest
    info = bytes([0x30, len(body)]) + body
    return b"\x00\x01" + b"\xff" * (256 - 3 - len(info)) + b"\x00" + info


def write(target, name, data):
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data)


def main():
    payload = bytes(range(64))
    prod_signed = signed("production", payload)
    dev_signed = signed("development", payload)
    unsigned3 = component(APPLICATION, payload, [])
    form1 = component(APPLICATION, payload)
    foreign = component(0x01112233, payload, [record(REC_ALT_TYPE, struct.pack(">I", APPLICATION)),
                                              signature_record(sign_digest(private_key("production"),
                                                                           hashlib.sha256(payload).digest()))])
    kernel_then_app = component(KERNEL, b"kernel" * 4, []) + prod_signed

    target = "fuzz_image_walk"
    for image in sorted(REFERENCE.glob("*.img")):
        write(target, image.name, image.read_bytes())
    write(target, "signed-production.img", prod_signed)
    write(target, "kernel-then-signed-application.img", kernel_then_app)
    write(target, "alt-type-signed.img", foreign)

    target = "fuzz_convert_public_key"
    for name in ("production", "development"):
        pem = (KEYS / f"{name}.pub.pem").read_bytes()
        write(target, f"{name}.pub.pem", pem)
        public = serialization.load_pem_public_key(pem)
        write(target, f"{name}.pub.der", public.public_bytes(serialization.Encoding.DER,
                                                             serialization.PublicFormat.SubjectPublicKeyInfo))
    production_pem = (KEYS / "production.pub.pem").read_bytes()
    write(target, "production-crlf.pub.pem", production_pem.replace(b"\n", b"\r\n"))
    production = serialization.load_pem_public_key(production_pem)
    write(target, "production-pkcs1.der", production.public_bytes(serialization.Encoding.DER,
                                                                  serialization.PublicFormat.PKCS1))
    ec_key = ec.generate_private_key(ec.SECP256R1()).public_key()
    write(target, "ec-p256.pub.pem", ec_key.public_bytes(serialization.Encoding.PEM,
                                                         serialization.PublicFormat.SubjectPublicKeyInfo))

    target = "fuzz_verify_signature"
    fixed = hashlib.sha256(FIXED_DIGEST_TEXT).digest()
    signature = sign_digest(private_key("production"), fixed)
    write(target, "mode0-valid", b"\x00" + signature)
    write(target, "mode0-short", b"\x00" + signature[:-1])
    write(target, "mode0-development-key", b"\x00" + sign_digest(private_key("development"), fixed))
    write(target, "mode1-valid", b"\x01\x20" + fixed + signature)
    write(target, "mode1-sha1-length", b"\x01\x14" + fixed[:20] + signature)
    sha256 = bytes.fromhex("608648016503040201")
    sha1 = bytes.fromhex("2b0e03021a")
    # Mode 2 picks the digest length from a table: index 3 is 32 bytes, index 1 is 20.
    write(target, "mode2-sha256-null", b"\x02\x03" + encoded_block(sha256, fixed, True))
    write(target, "mode2-sha256-no-null", b"\x02\x03" + encoded_block(sha256, fixed, False))
    write(target, "mode2-sha1", b"\x02\x01" + encoded_block(sha1, fixed[:20], True))

    target = "fuzz_verify_image_signature"
    # The first byte's low bit sets the low-security override.
    write(target, "production-signed", b"\x00" + prod_signed)
    write(target, "development-signed", b"\x00" + dev_signed)
    write(target, "development-signed-lowsec", b"\x01" + dev_signed)
    write(target, "unsigned-form3-lowsec", b"\x01" + unsigned3)
    write(target, "form1", b"\x00" + form1)
    write(target, "alt-type-signed", b"\x00" + foreign)
    for name in ("form3-two-signature-records.img", "form3-first-signature-valid-last-bad.img"):
        write(target, name, b"\x01" + (REFERENCE / name).read_bytes())

    target = "fuzz_install_image_file"
    # The first byte: bit 0 the version check, bit 1 slot 2.
    diags = component(DIAGS, b"diagnostics" * 8)
    write(target, "signed-application-slot1", b"\x00" + prod_signed)
    write(target, "kernel-then-application-slot2", b"\x02" + kernel_then_app)
    write(target, "diags-then-padding", b"\x01" + diags + b"\x1a" * 200)
    write(target, "unknown-type-then-diags", b"\x00" + component(0x076B7261, b"x" * 40) + diags)
    write(target, "nos-application", b"\x02" + component(NOS_APPLICATION, b"nos" * 20))
    for name in sorted(p.name for p in REFERENCE.glob("*.img"))[:6]:
        write(target, name, b"\x00" + (REFERENCE / name).read_bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
