"""The start-up order as the console and the transcript show it."""

import time

import pexpect
import pytest

DATE_COMMAND = "date 120512272026.30\n"
MOUNT_COMMAND = "/bin/mount -t ubifs -o compr=none -o sync ubi0:user /user"


@pytest.fixture
def unbootable_slots(switch, imgtool, tmp_path):
    """Both slots hold an image with only a boot-loader component: each attempt fails."""
    payload = tmp_path / "uboot.bin"
    payload.write_bytes(b"\x00" * 64)
    image = tmp_path / "uboot.img"
    imgtool("create", image, "--type", "uboot", "--version", "1.0.0.0", "--payload", payload)
    images = switch.path("/user/images")
    images.mkdir(parents=True)
    for slot in (1, 2):
        (images / f"image{slot}").write_bytes(image.read_bytes())
    return switch


def booting_lines(console):
    return [line for line in console.split(b"\r\n") if line.startswith(b"Booting image")]


@pytest.mark.parametrize("register, order", [
    (2, [2, 1]),
    (1, [1, 2]),
    (0, [1, 2]),
    (3, [1, 2]),
    (255, [1, 2]),
])
def test_boot_slot_register_chooses_the_first_slot_and_the_other_follows(unbootable_slots, register, order):
    switch = unbootable_slots
    switch.reg_set("BOOT_SLOT", register)
    console, status = switch.boot_to_end()
    assert status == 0
    assert booting_lines(console) == [f"Booting image '{n}'".encode() for n in order]
    assert console.rstrip().split(b"\r\n")[-1].startswith(b"switchsim: reboot requested")
    assert switch.shell_commands()[-1] == "reboot"


def test_clock_sets_the_date_then_user_is_mounted(switch):
    console, status = switch.boot_to_end()
    assert status == 0
    commands = switch.shell_commands()
    assert commands[:2] == [DATE_COMMAND, MOUNT_COMMAND]
    assert commands[-1] == "reboot"
    assert ("date", ["120512272026.30"]) in switch.stub_calls()


@pytest.mark.parametrize("clock, command", [
    ("2026-01-09 08:05:03", "date 010908052026.03\n"),
    ("2099-12-31 23:59:59", "date 123123592099.59\n"),
    ("2000-02-29 00:00:00", "date 022900002000.00\n"),
])
def test_date_command_follows_the_clock_digits(tmp_path, clock, command):
    from simswitch import SimSwitch
    switch = SimSwitch(tmp_path / "s").create(clock=clock)
    switch.boot_to_end()
    assert switch.shell_commands()[0] == command


def test_unreadable_clock_skips_the_date_command(switch):
    switch.fault("clock=unreadable")
    console, status = switch.boot_to_end()
    assert status == 0
    assert b"I2C error - device 0xd0 writing bus 2 offset 0: 6\r\n" in console
    commands = switch.shell_commands()
    assert commands[0] == MOUNT_COMMAND
    assert not any(c.startswith("date") for c in commands)


def test_missing_bus_is_reported_and_the_boot_goes_on(unbootable_slots):
    switch = unbootable_slots
    switch.reg_set("BOOT_SLOT", 2)
    switch.fault("i2c-bus=0")
    console, status = switch.boot_to_end()
    assert status == 0
    assert b"ERROR: driver /dev/i2c-0 couldn't be opened\r\n" in console
    # Without bus 0 the board controller reads as 0: slot 1 first, and the clock on bus 2 is
    # never opened either, so no date is set.
    assert booting_lines(console) == [b"Booting image '1'", b"Booting image '2'"]
    assert not any(c.startswith("date") for c in switch.shell_commands())


def test_rescue_request_comes_before_any_slot_handling(switch):
    switch.env(diagnostics="rescue")
    console, status = switch.boot_to_end()
    assert status == 0
    rescue = console.index(b"Entering Rescue Mode.")
    assert rescue < console.index(b"Booting image '1'")
    # Before the menu the board controller is read only for the serial number, once per key
    # loaded; its USB marker and boot slot are read after the menu.
    reads = [r for r in switch.records("i2c") if r["addr"] == 0x52 and r["op"] == "write"]
    assert [r["data"] for r in reads[:4]] == ["000d", "000d", "013b", "0100"]


@pytest.mark.parametrize("garbage", [
    bytes(range(256)) * 32,
    b"\x00" * 8192,
    b"gdbport=" + b"9" * 8000,
    b"ethaddr=" + b"ffff:" * 1600,
])
def test_garbage_environment_boots_to_the_reboot(switch, garbage):
    switch.flash_write("ubootenv", garbage)
    before = {part: switch.counters(part) for part in ("uboot", "ubootenv", "kernel", "rfs")}
    console, status = switch.boot_to_end()
    assert status == 0
    assert switch.shell_commands()[-1] == "reboot"
    assert {part: switch.counters(part) for part in before} == before


def test_shell_that_cannot_run_reports_the_failed_reboot(switch):
    switch.fault("shell=broken")
    console, status = switch.boot_to_end()
    assert b"System reboot failed, please power-cycle.\r\n" in console
    assert b"imgmgr exited with status 0" in console


def test_ctrl_c_during_the_boot_does_not_end_the_program(unbootable_slots):
    switch = unbootable_slots
    child = switch.boot(timescale="1", timeout=30)
    child.expect(b"Booting image '1'\r\n")
    # The terminal discards output still queued when it delivers an interrupt, so only the
    # end of the run is looked for on the console; the transcript shows the rest.
    for _ in range(4):
        child.sendcontrol("c")
        time.sleep(0.2)
    # Nothing bootable: the rescue menu takes the interrupts at its prompt; Exit goes on. An
    # interrupt that came while the menu was not reading costs it the next key, so a key that is
    # no option goes first: once it shows, every interrupt has been taken.
    child.expect_exact(b"Option? : ")
    child.send(b"z")
    child.expect_exact(b"z\r\n")
    child.expect_exact(b"Option? : ")
    child.send(b"e")
    child.expect(b"switchsim: reboot requested; imgmgr exited with status 0")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert switch.shell_commands()[-1] == "reboot"
    assert [r["event"] for r in switch.records("power")] == ["on", "exit"]
