"""The images the system tests and the fuzz seeds are made of: components crafted byte by byte
(CRC from zlib and signatures from OpenSSL, not from the device's code), images made with
imgtool, and the sample application made by scripts/make-sample-image (signed with the test
production key unless told otherwise).

The tool comes from the environment, as CTest sets it: IMGTOOL (the host build's imgtool)."""

import gzip
import io
import os
import pathlib
import struct
import subprocess
import tarfile
import zlib

SOURCE_DIR = pathlib.Path(os.environ.get("IMGMGR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
IMGTOOL = os.environ.get("IMGTOOL", "imgtool")
MAKE_SAMPLE_IMAGE = SOURCE_DIR / "scripts" / "make-sample-image"
KEYS = SOURCE_DIR / "tests" / "keys"
PRODUCTION_KEY = KEYS / "production.pem"
DEVELOPMENT_KEY = KEYS / "development.pem"
REFERENCE = SOURCE_DIR / "tests" / "data" / "reference-images"

SWITCH_TYPE = 0x6B7261
APPLICATION = 0x016B7261
UBOOT = 0x026B7261
KERNEL = 0x036B7261
DIAGS = 0x066B7261
RFS = 0x046B7261
NOS_APPLICATION = 0x086B7261
REC_SIGNATURE = 3
REC_ALT_TYPE = 6


def imgtool(*args):
    """Runs imgtool; the completed process, its output as text."""
    return subprocess.run([IMGTOOL, *map(str, args)], capture_output=True, text=True, timeout=60)


def imgtool_checked(*args):
    """Runs imgtool; its standard output, or an error with its message when it fails."""
    result = imgtool(*args)
    if result.returncode != 0:
        raise RuntimeError(f"imgtool {' '.join(map(str, args))}: {result.stderr.strip()}")
    return result.stdout


def sample_image(path, version, diags=False, form=None, tarball=None, key=PRODUCTION_KEY):
    """An image of the sample application, made by scripts/make-sample-image (which keeps its
    archive as `tarball` when given), signed with `key` (forms 1 and 2, or key None: unsigned)."""
    args = [MAKE_SAMPLE_IMAGE, version, path, "--imgtool", IMGTOOL]
    if diags:
        args.append("--diags")
    if form is not None:
        args += ["--form", str(form)]
    if key is None or form in (1, 2):
        args.append("--unsigned")
    else:
        args += ["--key", key]
    if tarball is not None:
        args += ["--tarball", tarball]
    subprocess.run(list(map(str, args)), check=True, capture_output=True, timeout=60)
    return pathlib.Path(path).read_bytes()


def imgtool_image(path, payload, type_name="application", version="1.0.0.1", form=None, key=PRODUCTION_KEY):
    """A one-component image made by imgtool, signed with `key` unless it is None or the form
    carries no signature."""
    payload_file = pathlib.Path(f"{path}.payload")
    payload_file.write_bytes(payload)
    args = ["create", path, "--type", type_name, "--version", version, "--payload", payload_file]
    if form is not None:
        args += ["--form", str(form)]
    if key is not None and form in (None, 3):
        args += ["--sign", key]
    imgtool_checked(*args)
    return pathlib.Path(path).read_bytes()


def imgtool_append(path, payload, type_name, version="1.0.0.1", key=PRODUCTION_KEY):
    payload_file = pathlib.Path(f"{path}.payload")
    payload_file.write_bytes(payload)
    args = ["append", path, "--type", type_name, "--version", version, "--payload", payload_file]
    if key is not None:
        args += ["--sign", key]
    imgtool_checked(*args)
    return pathlib.Path(path).read_bytes()


def uboot_payload(directory, version, size=4096, fill=b"\xb0", form=1):
    """A boot loader whose binary carries its image header's len, magic and id at offset 244,
    where the boot loader keeps its own version: made twice, the second time with the first
    component's header fields inside."""
    payload = bytearray(fill * size)
    first = imgtool_image(pathlib.Path(directory) / "uboot-probe.img", bytes(payload), "uboot", version, form=form,
                          key=None)
    payload[244:256] = first[4:16]
    return bytes(payload)


def imgtool_boot_image(path, version, uboot, parts, uboot_form=None, key=PRODUCTION_KEY):
    """A boot image: the boot loader `uboot` unsigned (in `uboot_form`, None: imgtool's own),
    then each (type name, payload) of `parts` signed with `key`. Returns its bytes."""
    imgtool_image(path, uboot, "uboot", version, form=uboot_form, key=None)
    for type_name, payload in parts:
        imgtool_append(path, payload, type_name, version, key=key)
    return pathlib.Path(path).read_bytes()


def tarball(files):
    """A gzip'd tar archive of {name: (text, mode)}."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        for name, (text, mode) in files.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    return gzip.compress(raw.getvalue(), mtime=0)


def openssl_signature(payload, key):
    """RSA PKCS#1 v1.5 over the SHA-256 of the payload, made by OpenSSL."""
    result = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key)], input=payload, capture_output=True,
                            check=True, timeout=60)
    return result.stdout


def record(rtype, value, length=None):
    return struct.pack(">HH", rtype, len(value) + 4 if length is None else length) + value


def signature_record(payload, key=PRODUCTION_KEY):
    signature = openssl_signature(payload, key)
    return record(REC_SIGNATURE, struct.pack(">H", len(signature)) + signature)


def crc_field(component):
    """The stored CRC: the register without its final inversion, i.e. the complement of the common CRC-32."""
    return zlib.crc32(component[4:]) ^ 0xFFFFFFFF


def reseal(component, flip=0):
    """The component's bytes with its CRC field stored again, XORed with `flip` (non-zero: a bad CRC)."""
    component = bytearray(component)
    struct.pack_into(">I", component, 0, crc_field(component) ^ flip)
    return bytes(component)


def form3(magic, payload, records=b"", hdr_len=None, length=None, version=0x01000001, good_crc=True, sign_with=None):
    """A form-3 component; hdr_len and len can be forced to hostile values. With `sign_with` a
    signature record made with that key follows the records given."""
    if sign_with is not None:
        records += signature_record(payload, sign_with)
    header_len = 24 + len(records)
    hdr_len = header_len if hdr_len is None else hdr_len
    body = struct.pack(">II", magic, version) + b"HDR3" + struct.pack(">HH", 0, hdr_len) + records + payload
    length = len(body) + 8 - 16 if length is None else length
    return reseal(struct.pack(">II", 0, length) + body, 0 if good_crc else 1)


def form2(magic, payload, hdr_len=20, length=None):
    body = struct.pack(">II", magic | 0x80000000, 0x01000001) + struct.pack(">HH", 0, hdr_len) + payload
    length = len(payload) if length is None else length
    return reseal(struct.pack(">II", 0, length) + body)


def form1(magic, payload, length=None, version=0x01000001):
    length = len(payload) if length is None else length
    return reseal(struct.pack(">III", 0, length, magic) + struct.pack(">I", version) + payload)
