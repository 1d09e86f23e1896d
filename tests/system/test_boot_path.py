"""Booting an application image from the slots: fallback between slots, the failure table, the
bootable-component search, and hostile headers, on a simulated switch powered up end to end."""

import pytest

from bootpath_support import (TARBALL, accepted, answer_shell, banner, boot, ended_with_reboot, finish, put, put_rfs,
                              spawn, started_application, switch)  # noqa: F401 (switch is a fixture)
from images import (APPLICATION, DEVELOPMENT_KEY, PRODUCTION_KEY, REC_ALT_TYPE, REC_SIGNATURE, form1, form2, form3,
                    imgtool_append, imgtool_image, openssl_signature, record, sample_image)

FOREIGN_APPLICATION = 0x01112233


def test_missing_slot1_boots_slot2(switch, tmp_path):
    put(switch, 2, sample_image(tmp_path / "v2.img", "2.0.0.2"))
    console, status = boot(switch)
    assert accepted(console, "Booting image '1'\nFailed to open Application image 1. Trying image 2.\n")
    assert banner("2.0.0.2") in console
    assert status == 0 and started_application(switch)
    assert switch.reg_get("ACTIVE_IMAGE") == 2


def test_boot_slot_register_chooses_slot2(switch, tmp_path):
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    put(switch, 2, sample_image(tmp_path / "v2.img", "2.0.0.2"))
    switch.reg_set("BOOT_SLOT", 2)
    console, _ = boot(switch)
    assert "Booting image '2'\n" in console
    assert banner("2.0.0.2") in console and "1.0.0.1" not in console
    assert switch.reg_get("ACTIVE_IMAGE") == 2


def test_bad_crc_falls_back_to_other_slot(switch, tmp_path):
    good = sample_image(tmp_path / "v1.img", "1.0.0.1")
    put(switch, 1, bytes([good[0] ^ 0x01]) + good[1:])
    put(switch, 2, sample_image(tmp_path / "v2.img", "2.0.0.2"))
    console, _ = boot(switch)
    assert ("Booting image '1'\n"
            "Image1 CRC failed, trying Image2 now.\n"
            "Booting image '2'\n") in console
    assert banner("2.0.0.2") in console
    assert switch.reg_get("ACTIVE_IMAGE") == 2


def test_bad_crc_on_fallback_drops_to_shell_and_reboots(switch, tmp_path):
    good = sample_image(tmp_path / "v1.img", "1.0.0.1")
    put(switch, 1, good[:-1] + bytes([good[-1] ^ 0x80]))
    put(switch, 2, good[:-1] + bytes([good[-1] ^ 0x80]))
    child = spawn(switch, shell="on")
    answer_shell(child)
    console, status = finish(child)
    assert ("Image1 CRC failed, trying Image2 now.\n"
            "Booting image '2'\n"
            "Both image1 and image2 failed.\n") in console
    assert status == 0 and ended_with_reboot(switch)
    assert switch.shell_commands()[-2:] == ["/bin/sh\n", "reboot"]
    assert switch.path(TARBALL).read_bytes() == b""


def test_both_slots_missing_enter_rescue_menu_then_reboot(switch):
    console, _ = boot(switch)
    assert console.count("Booting image") == 1
    assert ("Failed to open Application image 1. Trying image 2.\n"
            "Failed to open Application image 2.\n"
            "Entering Rescue Mode.\n") in console
    assert ended_with_reboot(switch)
    assert "/bin/sh\n" not in switch.shell_commands()


def bad_signature(payload):
    signature = bytearray(openssl_signature(payload, PRODUCTION_KEY))
    signature[100] ^= 0x10
    return record(REC_SIGNATURE, len(signature).to_bytes(2, "big") + bytes(signature))


# Images this production switch must refuse after a good CRC, with the policy's verdict.
REFUSED = {
    "development-key": (lambda tmp_path: sample_image(tmp_path / "d.img", "6.0.0.6", key=DEVELOPMENT_KEY),
                        " Image rejected. "),
    "corrupted-signature": (lambda tmp_path: form3(APPLICATION, b"\x1f\x8b" + bytes(300),
                                                 records=bad_signature(b"\x1f\x8b" + bytes(300))),
                          " Image rejected. "),
    "unsigned": (lambda tmp_path: sample_image(tmp_path / "u.img", "6.0.0.6", key=None),
                 " Image rejected as it has no signature\n"),
}


@pytest.mark.parametrize("make,verdict", REFUSED.values(), ids=REFUSED.keys())
def test_refused_signature_falls_back_to_other_slot(switch, tmp_path, make, verdict):
    put(switch, 1, make(tmp_path))
    put(switch, 2, sample_image(tmp_path / "v2.img", "2.0.0.2"))
    console, status = boot(switch)
    assert ("Booting image '1'\n"
            + verdict + "Image has invalid signature. Quitting\n"
            "Booting image '2'\n"
            " Image signature verified. \n") in console
    assert banner("2.0.0.2") in console and "6.0.0.6" not in console
    assert status == 0 and started_application(switch)
    assert switch.reg_get("ACTIVE_IMAGE") == 2


def test_refused_signature_on_fallback_reboots(switch, tmp_path):
    image = sample_image(tmp_path / "d.img", "6.0.0.6", key=DEVELOPMENT_KEY)
    put(switch, 1, image)
    put(switch, 2, image)
    console, status = boot(switch)
    assert ("Booting image '1'\n"
            " Image rejected. Image has invalid signature. Quitting\n"
            "Booting image '2'\n"
            " Image rejected. Image has invalid signature. Quitting\n") in console
    assert "6.0.0.6" not in console
    assert status == 0 and ended_with_reboot(switch)
    assert switch.path(TARBALL).read_bytes() == b""
    assert switch.reg_get("ACTIVE_IMAGE") == 0


def test_no_bootable_component(switch, tmp_path):
    # A boot-loader component alone, then a file too short to hold any header.
    put(switch, 1, imgtool_image(tmp_path / "uboot.img", b"U" * 100, "uboot"))
    put(switch, 2, b"\x01\x02\x03")
    console, _ = boot(switch)
    assert ("Image has invalid header 0x26b7261. (0x66b7261)\n"
            "Image1 has invalid header... trying Image2.\n"
            "Booting image '2'\n"
            "No valid application image found. Trying rescue image\n"
            "Entering Rescue Mode.\n") in console
    assert ended_with_reboot(switch)


def test_empty_slot_reports_type_zero(switch, tmp_path):
    put(switch, 1, b"")
    put(switch, 2, sample_image(tmp_path / "v2.img", "2.0.0.2"))
    console, _ = boot(switch)
    assert "Image has invalid header 0x0. (0x66b7261)\nImage1 has invalid header... trying Image2.\n" in console
    assert banner("2.0.0.2") in console


def test_application_after_other_components_boots(switch, tmp_path):
    sample_image(tmp_path / "unused.img", "3.0.0.3", tarball=tmp_path / "app.tgz")
    image = tmp_path / "multi.img"
    imgtool_image(image, b"U" * 300, "uboot")
    imgtool_append(image, b"K" * 1000, "kernel")
    put(switch, 1, imgtool_append(image, (tmp_path / "app.tgz").read_bytes(), "application", "3.0.0.3"))
    console, _ = boot(switch)
    assert banner("3.0.0.3") in console
    assert switch.reg_get("ACTIVE_IMAGE") == 1


def test_signed_form3_boots(switch, tmp_path):
    put(switch, 1, sample_image(tmp_path / "v.img", "1.2.3.4", form=3))
    console, _ = boot(switch)
    assert accepted(console, "Booting image '1'\n", "")
    assert banner("1.2.3.4") in console


# Forms 1 and 2 carry no signature: they boot only where unsigned images may, on a developer
# switch (unsigned root filesystem) in low security mode, once the operator agrees.
@pytest.mark.parametrize("form", [1, 2])
def test_unsigned_header_forms_boot_when_the_operator_accepts(switch, tmp_path, form):
    put(switch, 1, sample_image(tmp_path / "v.img", "1.2.3.4", form=form))
    put_rfs(switch, None)
    child = spawn(switch, steps="lowsec")
    child.expect(rb"Install image anyway\? y/N\? ")
    child.send(b"y")
    console, _ = finish(child)
    assert ("Booting image '1'\n"
            "\nWARNING: Image is unsigned but you are running developer images and are in low security mode\n"
            "Install image anyway? y/N? y\n"
            "\n") in console
    assert banner("1.2.3.4") in console
    assert switch.reg_get("ACTIVE_IMAGE") == 1


def test_foreign_switch_type_boots_through_alt_type_record(switch, tmp_path):
    payload = sample_image(tmp_path / "v.img", "4.0.0.4")
    hdr_len = int.from_bytes(payload[22:24], "big")
    put(switch, 1, form3(FOREIGN_APPLICATION, payload[hdr_len:],
                         records=record(1, b"skip") + record(REC_ALT_TYPE, APPLICATION.to_bytes(4, "big")),
                         sign_with=PRODUCTION_KEY))
    console, _ = boot(switch)
    assert banner("4.0.0.4") in console and "Image header error" not in console


def test_diags_component_boots_diagnostics_application(switch, tmp_path):
    put(switch, 1, sample_image(tmp_path / "d.img", "5.0.0.5", diags=True))
    console, _ = boot(switch)
    assert ("install diags image\n"
            "Running install script\n"
            "Sample application 5.0.0.5: install script done\n"
            "Sample diagnostics application 5.0.0.5 started (SAMPLE_GREETING=hello)\n") in console
    commands = switch.shell_commands()
    i = commands.index("mkdir -p /tmp/home/bin")
    assert commands[i:i + 3] == ["mkdir -p /tmp/home/bin", "mv /tmp/mpdiag.elf.strip /tmp/home/bin/mp.elf.strip",
                                 "/tmp/home/bin/install.sh"]
    assert started_application(switch)
    assert switch.reg_get("ACTIVE_IMAGE") == 1


@pytest.mark.parametrize("obstacle", ["directory", "full"])
def test_tarball_that_cannot_be_written_reboots(switch, tmp_path, obstacle):
    put(switch, 1, sample_image(tmp_path / "v.img", "1.0.0.1"))
    # /tmp is emptied at power-up: the obstacle is placed during it, before the slots boot.
    steps = f"mkdir:{TARBALL}" if obstacle == "directory" else f"symlink:{TARBALL}=/dev/full"
    console, _ = finish(spawn(switch, steps=steps))
    assert "Failed to open application image output file.\n" in console
    assert console.count("Booting image") == 1
    assert ended_with_reboot(switch)
    assert switch.reg_get("ACTIVE_IMAGE") == 0


# Components whose lengths cannot be right. None may be read past the file, allocated at its
# stated size or written to the tarball; each takes the CRC-failure path on both attempts.
PAYLOAD = b"\x1f\x8b" + bytes(range(200))
HOSTILE_LENGTHS = {
    "form3-hdr_len-below-24": form3(APPLICATION, PAYLOAD, hdr_len=20),
    "form3-hdr_len-beyond-component": form3(APPLICATION, PAYLOAD, hdr_len=4000),
    "form3-len-below-hdr_len-16": form3(APPLICATION, b"", records=b"\0" * 16, length=23),
    "form3-len-huge-past-file": form3(APPLICATION, PAYLOAD, length=0x7FFFFFF0),
    "form3-len-max": form3(APPLICATION, PAYLOAD, length=0xFFFFFFFF),
    "form2-hdr_len-below-20": form2(APPLICATION, PAYLOAD, hdr_len=8),
    "form2-sum-overflows-32-bits": form2(APPLICATION, PAYLOAD, hdr_len=0xFFFF, length=0xFFFFFFF0),
    "form1-sum-overflows-32-bits": form1(APPLICATION, PAYLOAD, length=0xFFFFFFFF),
    "form1-past-file": form1(APPLICATION, PAYLOAD, length=len(PAYLOAD) + 1),
}


@pytest.mark.parametrize("image", HOSTILE_LENGTHS.values(), ids=HOSTILE_LENGTHS.keys())
def test_hostile_lengths_take_crc_failure_path(switch, image):
    put(switch, 1, image)
    put(switch, 2, image)
    console, status = boot(switch)
    assert ("Booting image '1'\n"
            "Image1 CRC failed, trying Image2 now.\n"
            "Booting image '2'\n"
            "Both image1 and image2 failed.\n") in console
    assert status == 0 and ended_with_reboot(switch)
    assert switch.path(TARBALL).read_bytes() == b""
    assert switch.reg_get("ACTIVE_IMAGE") == 0


# A foreign component names this switch's type only in a record after a malformed one: the
# record walk must stop at the bad record and never reach it.
ALT = record(REC_ALT_TYPE, APPLICATION.to_bytes(4, "big"))
HOSTILE_RECORDS = {
    "record-below-its-header": record(1, b"", length=2) + ALT,
    "zero-length-record": record(1, b"", length=0) + ALT,
    "record-past-hdr_len": ALT[:-1],
    "record-header-cut-by-hdr_len": record(1, b"abcd") + b"\x00\x06",
}


@pytest.mark.parametrize("records", HOSTILE_RECORDS.values(), ids=HOSTILE_RECORDS.keys())
def test_hostile_records_leave_no_bootable_component(switch, records):
    image = form3(FOREIGN_APPLICATION, PAYLOAD, records=records)
    put(switch, 1, image)
    put(switch, 2, image)
    console, _ = boot(switch)
    assert ("Booting image '1'\n"
            "Image header error\n"
            "Image has invalid header 0x1112233. (0x66b7261)\n"
            "Image1 has invalid header... trying Image2.\n"
            "Booting image '2'\n"
            "Image header error\n"
            "No valid application image found. Trying rescue image\n"
            "Entering Rescue Mode.\n") in console
    assert ended_with_reboot(switch)
    assert switch.path(TARBALL).read_bytes() == b""
