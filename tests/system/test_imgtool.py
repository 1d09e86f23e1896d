"""imgtool create/append/info, checked against an independent decoding in Python and the reference images."""

import json
import struct
import zlib

import pytest

from images import REFERENCE, imgtool

TYPES = {"application": 1, "uboot": 2, "kernel": 3, "rfs": 4, "dft": 5, "diags": 6, "nos": 8}


def info(path):
    """The component lines of `imgtool info` as dicts, plus the completed process."""
    result = imgtool("info", path)
    rows = [dict(field.split("=", 1) for field in line.split()) for line in result.stdout.splitlines()]
    return rows, result


def decode(image, offset=0):
    """The container format decoded from its definition, without imgtool."""
    crc, length, magic, ident = struct.unpack_from(">IIII", image, offset)
    if image[offset + 16:offset + 20] == b"HDR3":
        form, hdr_len = 3, struct.unpack_from(">H", image, offset + 22)[0]
        payload_len = length - hdr_len + 16
    elif magic & 0x80000000:
        form, hdr_len, payload_len = 2, struct.unpack_from(">H", image, offset + 18)[0], length
    else:
        form, hdr_len, payload_len = 1, 16, length
    total = hdr_len + payload_len
    component = image[offset:offset + total]
    return {
        "form": form, "magic": magic, "hdr_len": hdr_len, "payload_len": payload_len, "total": total,
        "version": ".".join(str(b) for b in ident.to_bytes(4, "big")),
        "crc_ok": crc == zlib.crc32(component[4:]) ^ 0xFFFFFFFF,
        "header": component[:hdr_len], "payload": component[hdr_len:],
    }


def records(header):
    out, offset = [], 24
    while offset < len(header):
        rtype, rlen = struct.unpack_from(">HH", header, offset)
        assert rlen >= 4
        out.append((rtype, header[offset + 4:offset + rlen]))
        offset += rlen
    return out


@pytest.fixture
def payload(tmp_path):
    path = tmp_path / "payload.bin"
    path.write_bytes(bytes((i * 37 + 11) & 0xFF for i in range(1000)))
    return path


def test_help_on_every_command():
    top = imgtool("--help")
    assert top.returncode == 0
    for command in ("create", "append", "info"):
        assert command in top.stdout
        for args in ((command, "--help"), ("help", command)):
            result = imgtool(*args)
            assert result.returncode == 0, args
            assert result.stdout.startswith(f"Usage: imgtool {command} ")
    assert "--alt-type" in imgtool("create", "--help").stdout
    assert "crc" in imgtool("info", "--help").stdout
    bare = imgtool()
    assert bare.returncode == 2 and "Usage: imgtool COMMAND" in bare.stderr
    unknown = imgtool("frobnicate")
    assert unknown.returncode == 2 and "unknown command 'frobnicate'" in unknown.stderr


@pytest.mark.parametrize("form", [1, 2, 3])
@pytest.mark.parametrize("type_arg,code", [*TYPES.items(), ("7", 7), ("0x7f", 0x7F)])
def test_create_round_trip(tmp_path, payload, form, type_arg, code):
    out = tmp_path / "one.img"
    result = imgtool("create", out, "--type", type_arg, "--version", "1.22.133.255", "--payload", payload,
                     "--form", form)
    assert result.returncode == 0, result.stderr
    image = out.read_bytes()
    got = decode(image)
    magic = code << 24 | 0x6B7261
    assert got["form"] == form
    assert got["magic"] == magic | (0x80000000 if form == 2 else 0)
    assert got["version"] == "1.22.133.255"
    assert got["payload"] == payload.read_bytes()
    assert got["crc_ok"] and got["total"] == len(image)

    rows, listed = info(out)
    assert listed.returncode == 0, listed.stderr
    assert len(rows) == 1
    row = rows[0]
    assert row["component"] == "0" and row["offset"] == "0" and row["form"] == str(form)
    assert row["type"] == (type_arg if type_arg in TYPES else f"0x{code:02X}")
    assert int(row["magic"], 16) == got["magic"] and int(row["effective"], 16) == magic
    assert (row["hdr_len"], row["payload_len"], row["total"]) == tuple(
        str(got[k]) for k in ("hdr_len", "payload_len", "total"))
    assert row["version"] == "1.22.133.255" and row["crc"] == "good"
    assert row["records"] == ("ok" if form == 3 else "none")
    assert (row["signature"], row["sig_len"], row["alt_type"]) == ("none", "0", "none")


def test_append_builds_a_multi_component_file_the_boot_search_order_sees(tmp_path, payload):
    out = tmp_path / "multi.img"
    steps = [("create", "uboot", "3", "6.0.0.1"), ("append", "kernel", "1", "6.0.0.2"),
             ("append", "application", "2", "6.0.0.3"), ("append", "nos", "3", "6.0.0.4")]
    for command, type_name, form, version in steps:
        result = imgtool(command, out, "--type", type_name, "--form", form, "--version", version,
                         "--payload", payload)
        assert result.returncode == 0, result.stderr

    image = out.read_bytes()
    rows, listed = info(out)
    assert listed.returncode == 0, listed.stderr
    assert [(r["type"], r["form"], r["version"]) for r in rows] == [step[1:] for step in steps]
    offset = 0
    for row in rows:
        got = decode(image, offset)
        assert row["offset"] == str(offset) and row["crc"] == "good" and got["crc_ok"]
        offset += got["total"]
    assert offset == len(image)


def test_switch_type_and_alternate_type(tmp_path, payload):
    out = tmp_path / "foreign.img"
    result = imgtool("create", out, "--type", "application", "--version", "5.0.0.0", "--payload", payload,
                     "--switch-type", "112233", "--alt-type", "0x016B7261")
    assert result.returncode == 0, result.stderr
    got = decode(out.read_bytes())
    assert got["magic"] == 0x01112233 and got["crc_ok"]
    assert records(got["header"]) == [(6, bytes.fromhex("016B7261"))]
    row = info(out)[0][0]
    assert (row["magic"], row["effective"], row["alt_type"]) == ("0x01112233", "0x016B7261", "0x016B7261")

    # An alternate type naming yet another switch does not make the component bootable here.
    imgtool("create", out, "--type", "kernel", "--version", "1.0.0.0", "--payload", payload,
            "--switch-type", "0x112233", "--alt-type", "0x01445566")
    row = info(out)[0][0]
    assert (row["magic"], row["effective"], row["alt_type"]) == ("0x03112233", "0x03112233", "0x01445566")


def test_info_agrees_with_the_reference_manifest():
    manifest = json.loads((REFERENCE / "manifest.json").read_text())
    files = [name for name in manifest if not name.startswith("_")]
    assert len(files) >= 9
    for name in files:
        rows, result = info(REFERENCE / name)
        expected = manifest[name]
        assert len(rows) == len(expected), name
        for row, want in zip(rows, expected):
            assert int(row["offset"]) == want["offset"], name
            assert int(row["form"]) == want["form"], name
            assert int(row["magic"], 16) == int(want["magic"], 16), name
            assert int(row["effective"], 16) == int(want["effective_type"], 16), name
            assert (int(row["hdr_len"]), int(row["payload_len"]), int(row["total"])) == (
                want["hdr_len"], want["payload_len"], want["component_total"]), name
            assert row["version"] == want["version"], name
            assert row["crc"] == ("good" if want["crc_ok"] else "bad"), name
            assert (row["signature"] == "present") == (want["signature"] != "none"), name
        assert result.returncode == (0 if all(c["crc_ok"] for c in expected) else 1), name


def test_damaged_files_are_reported_with_a_failing_status(tmp_path, payload):
    good = tmp_path / "good.img"
    assert imgtool("create", good, "--type", "application", "--version", "1.0.0.0", "--payload", payload).returncode == 0
    image = good.read_bytes()

    cases = {
        "flipped payload bit": (image[:500] + bytes([image[500] ^ 0x10]) + image[501:], "CRC mismatch"),
        "flipped stored crc": (bytes([image[0] ^ 1]) + image[1:], "CRC mismatch"),
        "cut short": (image[:-1], "file ends inside component 0 at offset 0: it needs 1024 bytes, only 1023 remain"),
        "cut inside the second header": (image + image[:20], "too few for a component header"),
        "empty": (b"", "file is empty"),
    }
    for name, (data, message) in cases.items():
        path = tmp_path / "damaged.img"
        path.write_bytes(data)
        rows, result = info(path)
        assert result.returncode == 1, name
        assert f"imgtool: {path}: " in result.stderr and message in result.stderr, (name, result.stderr)
    assert info(tmp_path / "damaged.img")[0] == []

    path = tmp_path / "damaged.img"
    path.write_bytes(image[:-1])
    row = info(path)[0][0]
    assert (row["crc"], row["records"]) == ("unchecked", "unchecked")


@pytest.mark.parametrize("args,status,message", [
    (["--type", "application", "--version", "1.2.3", "--payload", "{payload}"], 2,
     "bad version '1.2.3': expected four numbers 0-255 separated by dots"),
    (["--type", "application", "--version", "1.2.3.256", "--payload", "{payload}"], 2, "bad version '1.2.3.256'"),
    (["--type", "application", "--version", "1.2.x.4", "--payload", "{payload}"], 2, "bad version '1.2.x.4'"),
    (["--type", "bootloader", "--version", "1.2.3.4", "--payload", "{payload}"], 2,
     "bad type 'bootloader': expected application, uboot, kernel, rfs, dft, diags, nos, or a type code 0-127"),
    (["--type", "128", "--version", "1.2.3.4", "--payload", "{payload}"], 2, "bad type '128'"),
    (["--type", "kernel", "--version", "1.2.3.4", "--payload", "{missing}"], 1,
     "imgtool: {missing}: cannot read payload: No such file or directory"),
    (["--version", "1.2.3.4", "--payload", "{payload}"], 2, "missing --type"),
    (["--type", "kernel", "--version", "1.2.3.4", "--payload", "{payload}", "--form", "4"], 2,
     "bad form '4': expected 1, 2 or 3"),
    (["--type", "kernel", "--version", "1.2.3.4", "--payload", "{payload}", "--switch-type", "0x1000000"], 2,
     "--switch-type: bad hexadecimal value '0x1000000'"),
    (["--type", "kernel", "--version", "1.2.3.4", "--payload", "{payload}", "--form", "1", "--alt-type", "16B7261"],
     2, "--alt-type needs --form 3"),
    (["--type", "kernel", "--version", "1.2.3.4", "--payload", "{payload}", "--encrypt"], 2, "unknown option '--encrypt'"),
    (["--type", "kernel", "--type", "rfs", "--version", "1.2.3.4", "--payload", "{payload}"], 2,
     "option '--type' given twice"),
    (["--type", "kernel", "--version", "1.2.3.4", "--payload", "{hdr3}", "--form", "1"], 1,
     "starts with \"HDR3\" and would be read as a form-3 header"),
    (["--type", "kernel", "--version", "1.2.3.4", "--payload", "{tiny}", "--form", "1"], 1,
     "component would be 23 bytes, but readers only see components of at least 24 bytes"),
])
def test_create_refuses_bad_input_clearly(tmp_path, payload, args, status, message):
    names = {"payload": payload, "missing": tmp_path / "no-such-payload.bin",
             "hdr3": tmp_path / "hdr3.bin", "tiny": tmp_path / "tiny.bin"}
    names["hdr3"].write_bytes(b"HDR3" + bytes(100))
    names["tiny"].write_bytes(bytes(7))
    out = tmp_path / "out.img"
    result = imgtool("create", out, *[a.format(**names) for a in args])
    assert result.returncode == status
    assert message.format(**names) in result.stderr
    if status == 2:
        assert "Try 'imgtool create --help'." in result.stderr
    assert not out.exists()


def test_append_refuses_a_missing_or_unsound_image(tmp_path, payload):
    args = ["--type", "kernel", "--version", "1.0.0.0", "--payload", payload]
    missing = tmp_path / "missing.img"
    result = imgtool("append", missing, *args)
    assert result.returncode == 1
    assert f"imgtool: {missing}: cannot read image: No such file or directory" in result.stderr

    out = tmp_path / "image.img"
    assert imgtool("create", out, *args).returncode == 0
    for damage, message in [(lambda b: b[:-3], "file ends inside component 0"),
                            (lambda b: b[:-1] + bytes([b[-1] ^ 1]), "component 0 at offset 0 has a bad CRC")]:
        damaged = damage(out.read_bytes())
        bad = tmp_path / "bad.img"
        bad.write_bytes(damaged)
        result = imgtool("append", bad, *args)
        assert result.returncode == 1 and message in result.stderr and "not appending" in result.stderr
        assert bad.read_bytes() == damaged
