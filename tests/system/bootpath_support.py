"""What the boot-path and launch tests share: a fresh production switch, images made with imgtool
and the sample application (signed with the test production key), components crafted byte by
byte (CRC from zlib and signatures from OpenSSL, not from the device's code), and the console
text of a boot."""

import gzip
import io
import os
import pathlib
import struct
import subprocess
import tarfile
import zlib

import pexpect
import pytest

from simswitch import SimSwitch

SOURCE_DIR = pathlib.Path(os.environ.get("IMGMGR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
IMGTOOL = os.environ.get("IMGTOOL", "imgtool")
MAKE_SAMPLE_IMAGE = SOURCE_DIR / "scripts" / "make-sample-image"
PRODUCTION_KEY = SOURCE_DIR / "tests" / "keys" / "production.pem"
DEVELOPMENT_KEY = SOURCE_DIR / "tests" / "keys" / "development.pem"
SERIAL = "TXB5040-0042"

SWITCH_TYPE = 0x6B7261
APPLICATION = 0x016B7261
UBOOT = 0x026B7261
KERNEL = 0x036B7261
DIAGS = 0x066B7261
RFS = 0x046B7261
REC_SIGNATURE = 3
REC_ALT_TYPE = 6

TARBALL = "/tmp/corvaimage.tar.gz"
UNPACK = "cd /tmp \ntar mxzf /tmp/corvaimage.tar.gz \nrm /tmp/corvaimage.tar.gz\n"


def accepted(console, before, after=""):
    """Whether the console shows `before`, then the boot's acceptance of the image (the
    signature check's verdict and a newline), then `after`."""
    return before + " Image signature verified. \n" + after in console


def banner(version, greeting="hello"):
    return f"Sample switch application {version} started (SAMPLE_GREETING={greeting})\n"


@pytest.fixture
def switch(tmp_path):
    """A production switch: its serial number set and a production-signed root filesystem in
    flash, so only production-signed images boot."""
    sw = SimSwitch(tmp_path / "switch").create(serial=SERIAL)
    sw.path("/user/images").mkdir(parents=True, exist_ok=True)
    sw.flash_write("rfs", form3(RFS, b"R" * 4096, sign_with=PRODUCTION_KEY))
    return sw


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
    args = [IMGTOOL, "create", path, "--type", type_name, "--version", version, "--payload", payload_file]
    if form is not None:
        args += ["--form", str(form)]
    if key is not None and form in (None, 3):
        args += ["--sign", key]
    subprocess.run(list(map(str, args)), check=True, capture_output=True, timeout=60)
    return pathlib.Path(path).read_bytes()


def imgtool_append(path, payload, type_name, version="1.0.0.1", key=PRODUCTION_KEY):
    payload_file = pathlib.Path(f"{path}.payload")
    payload_file.write_bytes(payload)
    args = [IMGTOOL, "append", path, "--type", type_name, "--version", version, "--payload", payload_file]
    if key is not None:
        args += ["--sign", key]
    subprocess.run(list(map(str, args)), check=True, capture_output=True, timeout=60)
    return pathlib.Path(path).read_bytes()


def openssl_signature(payload, key):
    """RSA PKCS#1 v1.5 over the SHA-256 of the payload, made by OpenSSL."""
    result = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key)], input=payload, capture_output=True,
                            check=True, timeout=60)
    return result.stdout


def signature_record(payload, key=PRODUCTION_KEY):
    signature = openssl_signature(payload, key)
    return record(REC_SIGNATURE, struct.pack(">H", len(signature)) + signature)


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


def crc_field(component):
    """The stored CRC: the register without its final inversion, i.e. the complement of the common CRC-32."""
    return zlib.crc32(component[4:]) ^ 0xFFFFFFFF


def form3(magic, payload, records=b"", hdr_len=None, length=None, version=0x01000001, good_crc=True, sign_with=None):
    """A form-3 component; hdr_len and len can be forced to hostile values. With `sign_with` a
    signature record made with that key follows the records given."""
    if sign_with is not None:
        records += signature_record(payload, sign_with)
    header_len = 24 + len(records)
    hdr_len = header_len if hdr_len is None else hdr_len
    body = struct.pack(">II", magic, version) + b"HDR3" + struct.pack(">HH", 0, hdr_len) + records + payload
    length = len(body) + 8 - 16 if length is None else length
    component = bytearray(struct.pack(">II", 0, length) + body)
    struct.pack_into(">I", component, 0, crc_field(component) ^ (0 if good_crc else 1))
    return bytes(component)


def form2(magic, payload, hdr_len=20, length=None):
    body = struct.pack(">II", magic | 0x80000000, 0x01000001) + struct.pack(">HH", 0, hdr_len) + payload
    length = len(payload) if length is None else length
    component = bytearray(struct.pack(">II", 0, length) + body)
    struct.pack_into(">I", component, 0, crc_field(component))
    return bytes(component)


def form1(magic, payload, length=None):
    length = len(payload) if length is None else length
    component = bytearray(struct.pack(">III", 0, length, magic) + struct.pack(">I", 0x01000001) + payload)
    struct.pack_into(">I", component, 0, crc_field(component))
    return bytes(component)


def record(rtype, value, length=None):
    return struct.pack(">HH", rtype, len(value) + 4 if length is None else length) + value


def text(console_bytes):
    return console_bytes.replace(b"\r\n", b"\n").decode("latin-1")


def boot(sw, **env):
    """Sets the boot-loader environment (if given), powers up without answering anything, and
    returns (console text, switchsim status)."""
    if env:
        sw.env(**env)
    out, status = sw.boot_to_end()
    return text(out), status


def answer_shell(child, reply=b"exit\r"):
    """Waits for the dropped-to shell's prompt (busybox ash: '# ' as root) and leaves it."""
    child.expect(rb"[#$] ")
    child.send(reply)


def ended_with_reboot(sw):
    """A reboot was asked for and no program took the process over."""
    replaced = [r for r in sw.records("exec") if "result" not in r]
    return any(prog == "reboot" for prog, _ in sw.stub_calls()) and not replaced


def started_application(sw):
    return [r.get("path") for r in sw.records("exec") if "result" not in r] == ["/bin/backtrace"]


def spawn(sw, steps=None, timescale="0", **env):
    """Powers up for a dialogue; finish() then gives the whole console text. `steps` are run
    by the test build before the boot sequence (see SimSwitch.boot)."""
    if env:
        sw.env(**env)
    child = sw.boot(steps=steps, timescale=timescale)
    child.logfile_read = io.BytesIO()
    return child


def finish(child):
    child.expect(pexpect.EOF)
    child.close()
    return text(child.logfile_read.getvalue()), child.exitstatus
