"""The image in the rescue partition, reached through the diagnostics gate: refused on a secured
switch, a diagnostics image launched (after an optional erase of /user), a recovery image
booted or copied into a slot first, and a damaged partition refused."""

import re
import struct

import pytest

from bootpath_support import banner, boot, finish, put, put_rfs, serial_switch, spawn, started_application
from images import DEVELOPMENT_KEY, PRODUCTION_KEY, reseal, sample_image

ERASE_QUESTION = b"Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: "
RECOVERY_QUESTION = b"Install recovery image as image 1 or 2 (hit return to just boot image): "
ERASE_COMMANDS = ["/bin/umount /user &> /dev/null", "flash_eraseall /dev/mtd-user-char",
                  "/bin/mount -o sync -t jffs2 /dev/mtd-user /user &> /dev/null", "mkdir /user/images &> /dev/null"]


def make_switch(tmp_path, developer):
    """A switch whose root filesystem is unsigned (developer images) or production-signed, with
    a production-signed application in slot 2."""
    sw = serial_switch(tmp_path / "switch")
    put_rfs(sw, None if developer else PRODUCTION_KEY)
    put(sw, 2, sample_image(tmp_path / "slot2.img", "2.0.0.2"))
    sw.reg_set("BOOT_SLOT", 2)
    return sw


def diagnostics_banner(version):
    return f"Sample diagnostics application {version} started"


def test_secured_switch_refuses_and_boots_on(tmp_path):
    sw = make_switch(tmp_path, developer=False)
    sw.flash_write("rescue", sample_image(tmp_path / "diags.img", "9.0.0.9", diags=True))
    console, _ = boot(sw, diagnostics="diags")
    assert ("Standalone diags cannot be run on a secured switch\nPlease establish physical presence first\n"
            "Booting image '2'\n") in console
    assert "Erase filesystem" not in console and "9.0.0.9" not in console
    assert banner("2.0.0.2") in console


def test_developer_switch_erases_user_and_launches_diagnostics(tmp_path):
    sw = make_switch(tmp_path, developer=True)
    sw.flash_write("rescue", sample_image(tmp_path / "diags.img", "9.0.0.9", diags=True))
    (sw.path("/user") / "config.txt").write_text("saved\n")
    child = spawn(sw, diagnostics="diags")
    child.expect_exact(b"NOTE: switch running developer signed images\r\n" + ERASE_QUESTION)
    child.send(b"y")
    console, _ = finish(child)
    assert ("\nunmount filesystem\n\nErasing filesystem for clean install\nMounting...\n"
            "creating default filesystem\nBooting diags image...\nLaunching diagnostics image\n") in console
    commands = sw.shell_commands()
    at = commands.index(ERASE_COMMANDS[0])
    assert commands[at:at + 4] == ERASE_COMMANDS
    assert not sw.path("/user/config.txt").exists() and not sw.path("/user/images/image2").exists()
    assert diagnostics_banner("9.0.0.9") in console and started_application(sw)
    assert sw.reg_get("ACTIVE_IMAGE") == 4


def test_declining_the_erase_still_launches_diagnostics(tmp_path):
    sw = make_switch(tmp_path, developer=False)
    sw.flash_write("rescue", sample_image(tmp_path / "diags.img", "9.0.0.9", diags=True))
    child = spawn(sw, steps="lowsec", diagnostics="diags")
    child.expect_exact(ERASE_QUESTION)
    child.send(b"n")
    console, _ = finish(child)
    assert "unmount filesystem" not in console and sw.path("/user/images/image2").exists()
    assert diagnostics_banner("9.0.0.9") in console and sw.reg_get("ACTIVE_IMAGE") == 4


def test_ctrl_c_at_the_erase_question_abandons_the_diagnostics(tmp_path):
    """Ctrl-C answers no question: nothing is erased, the diagnostics image is not started, and
    the power-up goes on with the slots."""
    sw = make_switch(tmp_path, developer=True)
    sw.flash_write("rescue", sample_image(tmp_path / "diags.img", "9.0.0.9", diags=True))
    (sw.path("/user") / "config.txt").write_text("saved\n")
    child = spawn(sw, diagnostics="diags")
    child.expect_exact(ERASE_QUESTION)
    child.sendintr()
    console, _ = finish(child)
    # Pressed before the key read set the line raw, the terminal itself echoes the ^C.
    assert re.search(re.escape(ERASE_QUESTION.decode()) + r"(\^C)?\nBooting image '2'\n", console)
    assert not set(ERASE_COMMANDS) & set(sw.shell_commands())
    assert sw.path("/user/config.txt").read_text() == "saved\n"
    assert "9.0.0.9" not in console and banner("2.0.0.2") in console and sw.reg_get("ACTIVE_IMAGE") == 2


def recovery_switch(tmp_path):
    sw = make_switch(tmp_path, developer=True)
    recovery = sample_image(tmp_path / "recovery.img", "7.0.0.7", key=DEVELOPMENT_KEY)
    sw.flash_write("rescue", recovery)
    sw.reg_set("ACTIVE_IMAGE", 2)
    return sw, recovery


def diags_until_recovery_question(sw):
    child = spawn(sw, diagnostics="diags")
    child.expect_exact(ERASE_QUESTION)
    child.send(b"n")
    child.expect_exact(RECOVERY_QUESTION)
    return child


@pytest.mark.parametrize("slot", [1, 2])
def test_recovery_image_copied_into_a_slot_boots_from_it_later(tmp_path, slot):
    """The answer's first character names the slot; both registers name it before the launch."""
    sw, recovery = recovery_switch(tmp_path)
    sw.reg_set("BOOT_SLOT", 3 - slot)
    sw.reg_set("ACTIVE_IMAGE", 3 - slot)
    child = diags_until_recovery_question(sw)
    child.send(f"{slot}x\r".encode())
    console, _ = finish(child)
    assert f"\nInstalling recovery image as image{slot}...\nSetting boot image to {slot}\n" in console
    commands = sw.shell_commands()
    at = commands.index("mkdir /user/images &> /dev/null")
    assert commands[at + 1] == f"cp /tmp/image /user/images/image{slot}\n"
    assert sw.path(f"/user/images/image{slot}").read_bytes() == recovery
    assert sw.reg_get("BOOT_SLOT") == slot and sw.reg_get("ACTIVE_IMAGE") == slot
    assert banner("7.0.0.7") in console
    # An ordinary slot image from now on: checked like any other at the next power-up.
    sw.run("env", sw.dir, "--erase")
    console, _ = boot(sw)
    assert (f"Booting image '{slot}'\n\nNOTE - developer images operational. Checking developer keys....\n"
            " Image signature verified. \n") in console
    assert banner("7.0.0.7") in console


def test_ctrl_c_at_the_recovery_question_abandons_the_recovery_image(tmp_path):
    """Ctrl-C answers no question: the recovery image is neither installed nor booted, and the
    power-up goes on with the slots."""
    sw, _ = recovery_switch(tmp_path)
    child = diags_until_recovery_question(sw)
    child.sendintr()
    console, _ = finish(child)
    # The line is in canonical mode here: the terminal itself echoes the ^C.
    assert re.search(re.escape(RECOVERY_QUESTION.decode()) + r"(\^C)?\nBooting image '2'\n", console)
    assert "Installing recovery image" not in console and "Booting recovery image" not in console
    assert "7.0.0.7" not in console and banner("2.0.0.2") in console
    assert sw.reg_get("ACTIVE_IMAGE") == 2 and sw.reg_get("BOOT_SLOT") == 2
    assert not sw.path("/user/images/image1").exists()


@pytest.mark.parametrize("answer,active", [(b"\r", 4), (b"x\r", 4), (b"\x04", 2)])
def test_recovery_image_boots_without_installing(tmp_path, answer, active):
    """Enter or another answer boots it as image 4; the end of input boots it leaving
    ACTIVE_IMAGE as it was."""
    sw, _ = recovery_switch(tmp_path)
    child = diags_until_recovery_question(sw)
    child.send(answer)
    console, _ = finish(child)
    booting = "\nBooting recovery image. You will need to download and install an image before rebooting\n"
    assert (booting in console) == (active == 4)
    assert banner("7.0.0.7") in console and started_application(sw)
    assert sw.reg_get("ACTIVE_IMAGE") == active
    assert not sw.path("/user/images/image1").exists()


DAMAGED = {
    "erased": (b"\xff" * 64, "Image not found... \n"),
    "bad crc": (None, "Image CRC failed. Quitting\n"),
    "length past the partition": ("huge", "Image CRC failed. Quitting\n"),
}


@pytest.mark.parametrize("name", DAMAGED)
def test_damaged_rescue_partition_is_refused(tmp_path, name):
    sw = make_switch(tmp_path, developer=True)
    good = sample_image(tmp_path / "diags.img", "9.0.0.9", diags=True)
    content, message = DAMAGED[name]
    if content is None:
        content = good[:-1] + bytes([good[-1] ^ 1])
    elif content == "huge":
        # A form-3 length that says 16 MiB: more than the 10 MiB partition holds.
        content = bytearray(good)
        struct.pack_into(">I", content, 4, 16 << 20)
        content = reseal(content)
    sw.flash_write("rescue", content)
    child = spawn(sw, diagnostics="diags")
    child.expect_exact(ERASE_QUESTION)
    child.send(b"n")
    console, _ = finish(child)
    assert "Booting diags image...\n" + message + "Booting image '2'\n" in console
    assert banner("2.0.0.2") in console
