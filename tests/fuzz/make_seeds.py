#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

Seeds are small on purpose: a few real images (the reference images, and images signed here
with the test keys), keys in PEM and DER, and signatures. The images are made as the system
tests make theirs (tests/system/images.py). The signatures are PKCS#1 v1.5, so running this
again gives the same files, apart from the elliptic-curve key, which is fresh.
"""
import hashlib
import struct
import sys
from pathlib import Path

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, utils

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from images import (APPLICATION, DEVELOPMENT_KEY, DIAGS, KEYS, KERNEL, NOS_APPLICATION,  # noqa: E402
                    PRODUCTION_KEY, REC_ALT_TYPE, REFERENCE, form1, form3, record)

CORPUS = ROOT / "tests" / "fuzz" / "corpus"
FIXED_DIGEST_TEXT = b"imgmgr application payload"  # as in fuzz_verify_signature.cpp
VERSION = 0x01000000


def private_key(name):
    return serialization.load_pem_private_key((KEYS / f"{name}.pem").read_bytes(), password=None)


def sign_digest(key, digest):
    return key.sign(digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))


def signed(key, payload, magic=APPLICATION):
    return form3(magic, payload, sign_with=key, version=VERSION)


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
    prod_signed = signed(PRODUCTION_KEY, payload)
    dev_signed = signed(DEVELOPMENT_KEY, payload)
    unsigned3 = form3(APPLICATION, payload, version=VERSION)
    unsigned1 = form1(APPLICATION, payload, version=VERSION)
    foreign = form3(0x01112233, payload, records=record(REC_ALT_TYPE, struct.pack(">I", APPLICATION)),
                    sign_with=PRODUCTION_KEY, version=VERSION)
    kernel_then_app = form3(KERNEL, b"kernel" * 4, version=VERSION) + prod_signed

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
    write(target, "form1", b"\x00" + unsigned1)
    write(target, "alt-type-signed", b"\x00" + foreign)
    for name in ("form3-two-signature-records.img", "form3-first-signature-valid-last-bad.img"):
        write(target, name, b"\x01" + (REFERENCE / name).read_bytes())

    target = "fuzz_install_image_file"
    # The first byte: bit 0 the version check, bit 1 slot 2.
    diags = form1(DIAGS, b"diagnostics" * 8, version=VERSION)
    write(target, "signed-application-slot1", b"\x00" + prod_signed)
    write(target, "kernel-then-application-slot2", b"\x02" + kernel_then_app)
    write(target, "diags-then-padding", b"\x01" + diags + b"\x1a" * 200)
    write(target, "unknown-type-then-diags", b"\x00" + form1(0x076B7261, b"x" * 40, version=VERSION) + diags)
    write(target, "nos-application", b"\x02" + form1(NOS_APPLICATION, b"nos" * 20, version=VERSION))
    for name in sorted(p.name for p in REFERENCE.glob("*.img"))[:6]:
        write(target, name, b"\x00" + (REFERENCE / name).read_bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
