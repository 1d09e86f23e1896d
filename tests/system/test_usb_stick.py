"""Updates from a USB stick through real power-ups: the boot image and its reboot, replacements
of slot 2 and slot 1, the stick's OS image, the rejected-image list's question, a stick that
never mounts, and a stick a second power-up finds already installed."""

import hashlib
import os
import re
import struct

import pexpect
import pytest

from bootpath_support import (accepted, banner, boot, ended_with_reboot, finish, log_lines, put, spawn,
                              started_application, switch)  # noqa: F401 (fixture)
from images import imgtool_boot_image, sample_image, uboot_payload

MOUNT_WAIT = ("Attempting to mount file system on USB flash drive; this can take up to 10 seconds.\n")
EXTRACTING = "\nExtracting images ... Do *NOT* power cycle the switch.\n"
VERIFIED = " Image signature verified. "


def logged_during_power_up(line, prefix):
    """The line names the install and a time of the power-up: the switch's clock starts at
    12:27:30 on 5-12-2026 and runs on with its waits (on the rig, with the board's real time)."""
    match = re.fullmatch(re.escape(prefix) + r" at (\d\d):(\d\d):(\d\d) on 5-12-2026", line)
    if not match:
        return False
    hours, minutes, seconds = map(int, match.groups())
    return 0 <= (hours * 3600 + minutes * 60 + seconds) - (12 * 3600 + 27 * 60 + 30) < 300


def insert(sw, tmp_path, **files):
    """Puts the files (name -> bytes) on the stick and plugs it in."""
    stick = tmp_path / "stick"
    stick.mkdir(exist_ok=True)
    for name, data in files.items():
        (stick / name).write_bytes(data)
    sw.usb_insert({name: stick / name for name in files})


def slot_progress(size):
    """What the installer shows while it writes a slot file of `size` bytes."""
    steps = "".join(f"\b\b\b\b{min(done, size) * 100 // size:03d}%" for done in range(65536, size + 65536, 65536))
    return "    " + steps + "\b\b\b\b100%\n"


def installed_as(slot, size):
    return f"Installing image as image{slot}: {slot_progress(size)}\nImage{slot} updated succeeded\n"


def test_slot2_replacement_installs_once_and_boots(switch, tmp_path):
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    put(switch, 2, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    new = sample_image(tmp_path / "v2.img", "2.0.0.2")
    insert(switch, tmp_path, **{"TXB5040_replace2_OS.img": new})

    console, status = boot(switch)
    assert (MOUNT_WAIT + "USB mounted and ready!\n" in console)
    assert ("No boot image found on USB.\n"
            "USB image (file 'TXB5040_replace2_OS.img') replacement for image2 found\n"
            + EXTRACTING + "Installing Application: " + VERIFIED + installed_as(2, len(new))
            + "Updating install log. File /mnt/usb/TXB5040_replace2_OS.img installed from USB ") in console
    assert ("Image2 has been successfully replaced\n"
            "USB replacement image: board will boot with image2.\n"
            "Booting image '2'\n") in console
    assert banner("2.0.0.2") in console and started_application(switch)
    assert switch.path("/user/images/image2").read_bytes() == new
    assert switch.reg_get("BOOT_SLOT") == 2 and switch.reg_get("ACTIVE_IMAGE") == 2
    lines = log_lines(switch)
    assert len(lines) == 1 and logged_during_power_up(lines[0], "File /mnt/usb/TXB5040_replace2_OS.img installed from USB")

    # The stick is still in: the same version is skipped and the same image boots.
    console, status = boot(switch)
    assert ("Installing Application: " + VERIFIED + "Installing image as image2: Image2 has same version as "
            "existing image. Skipping update...\nERROR: No valid image found\nNo valid image found on USB\n"
            "Booting image '2'\n") in console
    assert banner("2.0.0.2") in console
    assert len(log_lines(switch)) == 1


def test_both_replacements_slot2_first_then_image1_boots(switch, tmp_path):
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    put(switch, 2, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    two = sample_image(tmp_path / "two.img", "2.2.2.2")
    one = sample_image(tmp_path / "one.img", "1.1.1.1")
    insert(switch, tmp_path, **{"TXB5040_replace2_OS.img": two, "TXB5040_replace1_OS.img": one})
    console, _ = boot(switch)
    first = console.index("replacement for image2 found")
    second = console.index("replacement for image1 found")
    assert first < console.index("Image2 has been successfully replaced") < second
    assert ("Image1 has been successfully replaced\n"
            "USB replacement image: board will boot with image1.\n"
            "Booting image '1'\n") in console
    assert banner("1.1.1.1") in console
    assert switch.path("/user/images/image2").read_bytes() == two
    assert switch.path("/user/images/image1").read_bytes() == one
    assert [line.split(" installed")[0] for line in log_lines(switch)] == [
        "File /mnt/usb/TXB5040_replace2_OS.img", "File /mnt/usb/TXB5040_replace1_OS.img"]


def test_os_image_boots_from_the_stick_only_when_nothing_was_replaced(switch, tmp_path):
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    put(switch, 2, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    insert(switch, tmp_path, **{"TXB5040_replace2_OS.img": sample_image(tmp_path / "r.img", "2.0.0.2"),
                                "TXB5040_OS.img": sample_image(tmp_path / "os.img", "3.0.0.3")})
    console, _ = boot(switch)
    assert "USB replacement image: board will boot with image2.\nBooting image '2'\n" in console
    assert banner("2.0.0.2") in console and "3.0.0.3" not in console

    # The replacement is installed already: the stick's OS image boots, as image 3.
    console, _ = boot(switch)
    assert accepted(console, "Image2 has same version as existing image. Skipping update...\n"
                    "ERROR: No valid image found\n"
                    "Booting image 'TXB5040_OS.img' from USB stick.\n")
    assert banner("3.0.0.3") in console
    assert switch.reg_get("ACTIVE_IMAGE") == 3


def rejected_entry(sw, data):
    return sw.path("/user/images/rejected/" + hashlib.md5(data).hexdigest())


def test_replacement_offered_before_asks_first(switch, tmp_path):
    """A replacement with the contents of an OS image booted from a stick before is in the
    rejected list: yes installs it, no and silence leave both slots alone."""
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    put(switch, 2, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    offered = sample_image(tmp_path / "os.img", "3.0.0.3")
    insert(switch, tmp_path, **{"TXB5040_OS.img": offered})
    console, _ = boot(switch)
    assert banner("3.0.0.3") in console
    assert rejected_entry(switch, offered).is_file()

    question = (b"Replacement USB image is in rejected list.\r\nWould you still like to load it? ")
    insert(switch, tmp_path, **{"TXB5040_replace2_OS.img": offered})
    (tmp_path / "stick" / "TXB5040_OS.img").unlink()
    switch.usb.joinpath("TXB5040_OS.img").unlink()
    for reply, installed in ((b"n", False), (None, False), (b"y", True)):
        child = spawn(switch)
        child.expect_exact(question)
        if reply is not None:
            child.send(reply + b"\r")
        console, _ = finish(child)
        if installed:
            assert "Continuing with replacement USB image...\n" + EXTRACTING in console, console
            assert switch.path("/user/images/image2").read_bytes() == offered
            assert "USB replacement image: board will boot with image2.\n" in console
        else:
            assert "Extracting" not in console and "No valid image found on USB" not in console
            assert switch.path("/user/images/image2").read_bytes() != offered
            assert "Booting image '1'\n" in console and banner("1.0.0.1") in console


def list_as_rejected(sw, data):
    """Puts an image's contents on the rejected-image list, as a boot from the stick does."""
    entry = rejected_entry(sw, data)
    entry.parent.mkdir(parents=True, exist_ok=True)
    entry.touch()


@pytest.mark.parametrize("reply", [b"n", b"y"])
def test_listed_replacement_for_slot1_after_slot2_was_replaced(switch, tmp_path, reply):
    """No ends the whole operation with 0: slot 2 stays replaced and, being the boot slot the
    installer set, boots. Yes installs slot 1 too, which then boots."""
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    put(switch, 2, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    switch.reg_set("BOOT_SLOT", 1)
    two = sample_image(tmp_path / "two.img", "2.0.0.2")
    listed = sample_image(tmp_path / "listed.img", "3.0.0.3")
    list_as_rejected(switch, listed)
    insert(switch, tmp_path, **{"TXB5040_replace2_OS.img": two, "TXB5040_replace1_OS.img": listed})
    child = spawn(switch)
    child.expect_exact(b"Image2 has been successfully replaced\r\n"
                       b"USB image (file 'TXB5040_replace1_OS.img') replacement for image1 found\r\n"
                       b"Replacement USB image is in rejected list.\r\nWould you still like to load it? ")
    child.send(reply + b"\r")
    console, _ = finish(child)
    assert switch.path("/user/images/image2").read_bytes() == two
    if reply == b"n":
        assert "Continuing" not in console and "board will boot" not in console
        assert "No valid image found on USB" not in console
        assert "Booting image '2'\n" in console and banner("2.0.0.2") in console
        assert switch.path("/user/images/image1").read_bytes() != listed
        assert switch.reg_get("BOOT_SLOT") == 2 and len(log_lines(switch)) == 1
    else:
        assert ("Continuing with replacement USB image...\n" + EXTRACTING) in console
        assert "USB replacement image: board will boot with image1.\nBooting image '1'\n" in console
        assert banner("3.0.0.3") in console
        assert switch.path("/user/images/image1").read_bytes() == listed
        assert switch.reg_get("BOOT_SLOT") == 1 and len(log_lines(switch)) == 2


@pytest.mark.parametrize("reply", [b"n", b"y"])
def test_os_image_booted_before_asks_before_booting_again(switch, tmp_path, reply):
    """No boots from flash after the USB boot's failure message; yes boots the stick's image."""
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    offered = sample_image(tmp_path / "os.img", "3.0.0.3")
    list_as_rejected(switch, offered)
    insert(switch, tmp_path, **{"TXB5040_OS.img": offered})
    child = spawn(switch)
    child.expect_exact(b"Booting image 'TXB5040_OS.img' from USB stick.\r\n"
                       b"USB image is in rejected list.\r\nWould you still like to load it? ")
    child.send(reply + b"\r")
    console, _ = finish(child)
    if reply == b"n":
        assert "USB Boot failed. Trying flash images.\nBooting image '1'\n" in console
        assert banner("1.0.0.1") in console and "3.0.0.3" not in console
        assert switch.reg_get("ACTIVE_IMAGE") == 1
    else:
        assert accepted(console, "Continuing to load USB image...\n") and banner("3.0.0.3") in console
        assert switch.reg_get("ACTIVE_IMAGE") == 3
    assert started_application(switch)


def test_stick_that_never_mounts_costs_ten_dots(switch, tmp_path):
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    insert(switch, tmp_path, **{"TXB5040_replace1_OS.img": sample_image(tmp_path / "r.img", "9.0.0.9")})
    switch.run("usb", str(switch.dir), "--never-mounts")
    console, _ = boot(switch)
    assert MOUNT_WAIT + ".........." + "USB mount timed out\nBooting image '1'\n" in console
    assert banner("1.0.0.1") in console
    waits = [r["us"] for r in switch.records("sleep") if r["us"] == 1000000]
    assert len(waits) >= 11


def test_stick_of_unrelated_files_boots_from_flash(switch, tmp_path):
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    insert(switch, tmp_path, **{"notes.txt": b"hello\n", "TXB5040_OS.img.bak": b"x" * 100})
    console, _ = boot(switch)
    assert ("USB mounted and ready!\nNo boot image found on USB.\nNo valid image found on USB\n"
            "Booting image '1'\n") in console
    assert banner("1.0.0.1") in console
    assert log_lines(switch) == []


def boot_image(tmp_path, version="5.0.0.1", uboot=None, uboot_form="1"):
    """Boot loader (by default one that carries its version; unsigned, in the form given),
    kernel, root filesystem and device tree."""
    uboot = uboot_payload(tmp_path, version) if uboot is None else uboot
    return imgtool_boot_image(tmp_path / "boot.img", version, uboot,
                              [("kernel", b"K" * 5000), ("rfs", b"R" * 6000), ("dft", b"D" * 3000)],
                              uboot_form=uboot_form)


def test_boot_image_installs_reboots_and_is_not_installed_again(switch, tmp_path):
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    image = boot_image(tmp_path)
    insert(switch, tmp_path, **{"TXB5040_Boot.img": image})
    console, _ = boot(switch)
    assert ("Boot image found on USB.\n" + EXTRACTING + "Installing Boot Loader:      ") in console
    assert "Installing Kernel: " + VERIFIED in console and "Installing Device Tree: " + VERIFIED in console
    assert "Updating install log. File /mnt/usb/TXB5040_Boot.img installed from USB " in console
    assert ended_with_reboot(switch) and "Booting image" not in console
    assert switch.flash_read("uboot", 0, 16) == b"\xb0" * 16
    assert switch.flash_read("uboot", 244, 12) == image[4:16]
    assert switch.path("/user/images/uboot-hdr").read_bytes() == image[:16]
    assert len(log_lines(switch)) == 1
    kernel_at = struct.unpack(">I", image[4:8])[0] + 16

    # After the reboot the stick is still in: every component is installed already.
    console, _ = boot(switch)
    skip = "Image has same version as existing image. Skipping update...\n"
    assert ("Installing Boot Loader: " + skip + "Installing Kernel: " + VERIFIED + skip
            + "Installing Root Filesystem: " + VERIFIED + skip + "Installing Device Tree: " + VERIFIED + skip
            + "ERROR: No valid image found\nNo valid image found on USB\nBooting image '1'\n") in console
    assert banner("1.0.0.1") in console and len(log_lines(switch)) == 1
    assert switch.flash_read("kernel", 0, 16) == image[kernel_at:kernel_at + 16]


@pytest.mark.parametrize("size,form", [(0, "3"), (100, "1")])
def test_boot_loader_too_short_to_carry_its_version_is_refused(switch, tmp_path, size, form):
    """Its version could never be read back from flash: written, it would be written again and
    the switch rebooted at every power-up with the stick in."""
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    insert(switch, tmp_path, **{"TXB5040_Boot.img": boot_image(tmp_path, uboot=b"\xb0" * size, uboot_form=form)})
    console, status = boot(switch)
    assert ("Boot image found on USB.\n" + EXTRACTING
            + f"Installing Boot Loader: UBOOT image is too small to carry its version ({size} < 256)\n"
            "No valid image found on USB\nBooting image '1'\n") in console
    assert banner("1.0.0.1") in console and started_application(switch) and not ended_with_reboot(switch)
    assert switch.counters("uboot")["erases"] == 0 and switch.counters("kernel")["erases"] == 0
    assert switch.flash_read("uboot", 0, 256) == b"\xff" * 256
    assert not switch.path("/user/images/uboot-hdr").exists() and log_lines(switch) == []


def make_entry(path, kind):
    """Something other than a file under a stick name: a FIFO (a reader waits for a writer that
    never comes), a link to /dev/zero (a reader never reaches the end), a directory."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "link to /dev/zero":
        os.symlink("/dev/zero", path)
    else:
        path.mkdir()
        (path / "inside.img").write_bytes(b"kept")


@pytest.mark.parametrize("name,kind", [("TXB5040_Boot.img", "fifo"), ("TXB5040_Boot.img", "directory"),
                                       ("TXB5040_replace2_OS.img", "link to /dev/zero"),
                                       ("TXB5040_replace1_OS.img", "fifo"),
                                       ("TXB5040_replace1_OS.img", "directory"),
                                       ("TXB5040_OS.img", "link to /dev/zero"), ("TXB5040_OS.img", "fifo")])
def test_stick_names_that_are_not_files_count_as_absent(switch, tmp_path, name, kind):
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    insert(switch, tmp_path, **{"notes.txt": b"hello\n"})
    make_entry(switch.usb / name, kind)
    child = spawn(switch)
    try:
        # Reading such an entry would never end: the console's time-out ends the test instead.
        console, _ = finish(child)
    finally:
        child.close(force=True)
    assert ("USB mounted and ready!\nNo boot image found on USB.\nNo valid image found on USB\n"
            "Booting image '1'\n") in console
    assert banner("1.0.0.1") in console
    assert log_lines(switch) == [] and not switch.path("/user/images/rejected").exists()
