"""imgtool's signing side: --sign and --signature, digest for an external signer, verify with the
switch's own code, and info's verdicts against the built-in keys. OpenSSL is the independent
peer: it makes keys and signatures, and Python decodes what imgtool wrote."""

import base64
import hashlib
import json
import struct
import subprocess

import pytest

from images import KEYS, REFERENCE, imgtool, reseal


def openssl(*args, data=None):
    return subprocess.run(["openssl", *map(str, args)], input=data, capture_output=True, check=True, timeout=300).stdout


def verdicts(result):
    """verify's lines as dicts."""
    return [dict(field.split("=", 1) for field in line.split()) for line in result.stdout.splitlines()]


@pytest.fixture(scope="module")
def rsa_keys(tmp_path_factory):
    """RSA key pairs of the sizes the switch verifies, made by OpenSSL: bits -> (private, public)."""
    base = tmp_path_factory.mktemp("rsa")
    keys = {}
    for bits in (1024, 2048, 3072, 4096):
        private, public = base / f"{bits}.pem", base / f"{bits}.pub.pem"
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}", "-out", private)
        openssl("pkey", "-in", private, "-pubout", "-out", public)
        keys[bits] = (private, public)
    return keys


@pytest.fixture
def payload(tmp_path):
    path = tmp_path / "payload.bin"
    path.write_bytes(bytes((i * 31 + 7) % 256 for i in range(5000)))
    return path


def create(out, payload, *extra, type_name="application"):
    return imgtool("create", out, "--type", type_name, "--version", "1.2.3.4", "--payload", payload, *extra)


def signature_records(image):
    """The REC_SIGNATURE values of the first component, decoded here from the format."""
    hdr_len = struct.unpack_from(">H", image, 22)[0]
    found, offset = [], 24
    while offset < hdr_len:
        rtype, rlen = struct.unpack_from(">HH", image, offset)
        if rtype == 3:
            sig_len = struct.unpack_from(">H", image, offset + 4)[0]
            found.append(image[offset + 6:offset + 6 + sig_len])
        offset += rlen
    return found


def test_sign_then_verify_round_trip(tmp_path, payload):
    image = tmp_path / "signed.img"
    assert create(image, payload, "--sign", KEYS / "production.pem").returncode == 0
    # The record holds exactly OpenSSL's signature over the payload.
    expected = openssl("dgst", "-sha256", "-sign", KEYS / "production.pem", data=payload.read_bytes())
    assert signature_records(image.read_bytes()) == [expected]

    good = imgtool("verify", image, "--key", KEYS / "production.pub.pem")
    assert good.returncode == 0, good.stderr
    assert verdicts(good) == [{"component": "0", "offset": "0", "type": "application", "crc": "good",
                               "signature": "verified"}]

    bad = imgtool("verify", image, "--key", KEYS / "development.pub.pem")
    assert bad.returncode == 1
    assert verdicts(bad)[0]["signature"] == "failed"
    assert f"{image}: component 0 at offset 0: signature does not verify against" in bad.stderr


def test_signature_made_elsewhere(tmp_path, payload):
    """An external signer: over the payload with `openssl dgst`, or over `imgtool digest`'s
    output with `openssl pkeyutl` as an HSM would sign a digest."""
    unsigned = tmp_path / "unsigned.img"
    assert create(unsigned, payload).returncode == 0
    digest = imgtool("digest", unsigned)
    assert digest.returncode == 0
    assert digest.stdout == hashlib.sha256(payload.read_bytes()).hexdigest() + "\n"

    (tmp_path / "digest.bin").write_bytes(bytes.fromhex(digest.stdout))
    signatures = {
        "dgst": openssl("dgst", "-sha256", "-sign", KEYS / "development.pem", data=payload.read_bytes()),
        "pkeyutl": openssl("pkeyutl", "-sign", "-inkey", KEYS / "development.pem", "-pkeyopt", "digest:sha256",
                           "-in", tmp_path / "digest.bin"),
    }
    for name, signature in signatures.items():
        sig_file = tmp_path / f"{name}.sig"
        sig_file.write_bytes(signature)
        image = tmp_path / f"{name}.img"
        assert create(image, payload, "--signature", sig_file).returncode == 0
        result = imgtool("verify", image, "--key", KEYS / "development.pub.pem")
        assert result.returncode == 0, (name, result.stdout, result.stderr)


@pytest.mark.parametrize("bits", [1024, 2048, 3072, 4096])
def test_key_sizes(tmp_path, payload, rsa_keys, bits):
    private, public = rsa_keys[bits]
    image = tmp_path / "signed.img"
    assert create(image, payload, "--sign", private).returncode == 0
    assert [len(s) for s in signature_records(image.read_bytes())] == [bits // 8]
    assert imgtool("verify", image, "--key", public).returncode == 0
    other = rsa_keys[2048 if bits != 2048 else 3072][1]
    assert imgtool("verify", image, "--key", other).returncode == 1


def test_empty_payload_is_a_valid_payload(tmp_path):
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    image = tmp_path / "empty.img"
    assert create(image, empty, "--sign", KEYS / "production.pem").returncode == 0
    assert imgtool("verify", image, "--key", KEYS / "production.pub.pem").returncode == 0
    assert imgtool("digest", image).stdout == hashlib.sha256(b"").hexdigest() + "\n"


def test_every_component_counts(tmp_path, payload):
    image = tmp_path / "multi.img"
    assert create(image, payload, "--sign", KEYS / "production.pem", type_name="kernel").returncode == 0
    assert imgtool("append", image, "--type", "application", "--version", "1.0.0.0", "--payload", payload,
                   "--sign", KEYS / "production.pem").returncode == 0
    assert imgtool("verify", image, "--key", KEYS / "production.pub.pem").returncode == 0
    assert imgtool("append", image, "--type", "dft", "--version", "1.0.0.0", "--payload", payload).returncode == 0
    result = imgtool("verify", image, "--key", KEYS / "production.pub.pem")
    assert result.returncode == 1
    assert [v["signature"] for v in verdicts(result)] == ["verified", "verified", "unsigned"]
    assert "component 2 at offset" in result.stderr and ": not signed" in result.stderr
    assert imgtool("digest", image, "--component", "2").stdout == hashlib.sha256(payload.read_bytes()).hexdigest() + "\n"


def damaged_record_image(tmp_path, payload):
    """A signed image whose signature record claims more bytes than it holds (CRC resealed)."""
    image = tmp_path / "signed.img"
    assert create(image, payload, "--sign", KEYS / "production.pem").returncode == 0
    data = bytearray(image.read_bytes())
    struct.pack_into(">H", data, 28, 400)
    damaged = tmp_path / "damaged.img"
    damaged.write_bytes(reseal(data))
    return damaged


def test_info_shows_built_in_key_verdicts(tmp_path, payload):
    cases = {
        "production": (["--sign", KEYS / "production.pem"], "verified", "failed"),
        "development": (["--sign", KEYS / "development.pem"], "failed", "verified"),
        "unsigned": ([], "unsigned", "unsigned"),
    }
    for name, (extra, production, development) in cases.items():
        image = tmp_path / f"{name}.img"
        assert create(image, payload, *extra).returncode == 0
        result = imgtool("info", image)
        assert result.returncode == 0
        line = result.stdout.strip()
        assert line.endswith(f" alt_type=none production_key={production} development_key={development}"), line
    result = imgtool("info", damaged_record_image(tmp_path, payload))
    assert result.stdout.strip().endswith("signature=damaged sig_len=0 sig_records=1 alt_type=none "
                                          "production_key=damaged development_key=damaged")


def test_damaged_record_fails_verification(tmp_path, payload):
    result = imgtool("verify", damaged_record_image(tmp_path, payload), "--key", KEYS / "production.pub.pem")
    assert result.returncode == 1
    assert verdicts(result)[0]["signature"] == "damaged"


def test_reference_images_verify_as_the_manifest_says():
    manifest = json.loads((REFERENCE / "manifest.json").read_text())
    key = REFERENCE / "reference-key.pub.pem"
    for name, components in manifest.items():
        if name.startswith("_"):
            continue
        result = imgtool("verify", REFERENCE / name, "--key", key)
        expected = []
        for c in components:
            verdict = c["signature"]
            expected.append("verified" if verdict.startswith("valid") else
                            "failed" if verdict.startswith("invalid") else "unsigned")
        rows = verdicts(result)
        assert [r["signature"] for r in rows] == expected, name
        assert [r["crc"] == "good" for r in rows] == [c["crc_ok"] for c in components], name
        assert [int(r["offset"]) for r in rows] == [c["offset"] for c in components], name
        all_good = all(e == "verified" for e in expected) and all(c["crc_ok"] for c in components)
        assert result.returncode == (0 if all_good else 1), name


def der(tag, content):
    length = len(content)
    encoded = bytes([length]) if length < 128 else bytes([0x80 | ((length.bit_length() + 7) // 8)]) + length.to_bytes(
        (length.bit_length() + 7) // 8, "big")
    return bytes([tag]) + encoded + content


def public_key_pem(modulus, exponent=65537):
    """A SubjectPublicKeyInfo for rsaEncryption, written out here from its definition."""
    def integer(value):
        return der(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big"))
    algorithm = der(0x30, der(0x06, bytes.fromhex("2a864886f70d010101")) + b"\x05\x00")
    spki = der(0x30, algorithm + der(0x03, b"\x00" + der(0x30, integer(modulus) + integer(exponent))))
    body = base64.b64encode(spki).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return "-----BEGIN PUBLIC KEY-----\n" + "\n".join(lines) + "\n-----END PUBLIC KEY-----\n"


USAGE = {
    "sign-with-form-1": (["create", "{out}", "--type", "application", "--version", "1.0.0.0", "--payload", "{payload}",
                          "--form", "1", "--sign", "{production}"], 2, "--sign needs --form 3"),
    "signature-with-form-2": (["create", "{out}", "--type", "application", "--version", "1.0.0.0", "--payload",
                               "{payload}", "--form", "2", "--signature", "{payload}"], 2, "--signature needs --form 3"),
    "both": (["create", "{out}", "--type", "application", "--version", "1.0.0.0", "--payload", "{payload}", "--sign",
              "{production}", "--signature", "{payload}"], 2, "--sign and --signature exclude each other"),
    "public-key-to-sign": (["create", "{out}", "--type", "application", "--version", "1.0.0.0", "--payload",
                            "{payload}", "--sign", "{production_pub}"], 1, "{production_pub}: not a PEM private key"),
    "missing-key-file": (["create", "{out}", "--type", "application", "--version", "1.0.0.0", "--payload", "{payload}",
                          "--sign", "{missing}"], 1, "{missing}: cannot read private key"),
    "empty-signature": (["create", "{out}", "--type", "application", "--version", "1.0.0.0", "--payload", "{payload}",
                         "--signature", "{empty}"], 1, "{empty}: signature file is empty"),
    "signature-too-long": (["create", "{out}", "--type", "application", "--version", "1.0.0.0", "--payload",
                            "{payload}", "--signature", "{payload}"], 1,
                           "{payload}: signature of 5000 bytes; an RSA signature the switch can check is at most 512"),
    "verify-without-key": (["verify", "{signed}"], 2, "missing --key"),
    "verify-with-private-key": (["verify", "{signed}", "--key", "{production}"], 1,
                                "{production}: not an RSA public key in PEM"),
    "verify-key-over-4096-bits": (["verify", "{signed}", "--key", "{huge_pub}"], 1,
                                  "{huge_pub}: RSA key longer than 4096 bits"),
    "verify-missing-image": (["verify", "{missing}", "--key", "{production_pub}"], 1, "{missing}: cannot read image"),
    "digest-no-such-component": (["digest", "{signed}", "--component", "1"], 1,
                                 "{signed}: no component 1: the file holds 1 component(s)"),
    "digest-bad-index": (["digest", "{signed}", "--component", "x"], 2, "bad component index 'x'"),
}


@pytest.mark.parametrize("args,status,message", USAGE.values(), ids=USAGE.keys())
def test_refusals_name_the_file_and_the_problem(tmp_path, payload, args, status, message):
    names = {"out": tmp_path / "out.img", "payload": payload, "production": KEYS / "production.pem",
             "production_pub": KEYS / "production.pub.pem", "missing": tmp_path / "missing",
             "empty": tmp_path / "empty.sig", "signed": tmp_path / "signed.img"}
    names["empty"].write_bytes(b"")
    names["huge_pub"] = tmp_path / "huge.pub.pem"
    names["huge_pub"].write_text(public_key_pem((1 << 4103) | 3))
    assert create(names["signed"], payload, "--sign", names["production"]).returncode == 0
    result = imgtool(*[a.format(**names) for a in args])
    assert result.returncode == status, result.stderr
    assert message.format(**names) in result.stderr
    if args[0] == "create":
        assert not names["out"].exists()


@pytest.mark.parametrize("command", ["create", "append", "info", "verify", "digest"])
def test_help(command):
    result = imgtool(command, "--help")
    assert result.returncode == 0 and result.stdout.startswith(f"Usage: imgtool {command}")
    assert imgtool("--help").stdout.count(f"  {command} ") == 1
