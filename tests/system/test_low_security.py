"""Low security mode by physical presence, the key wipe, and the rescue partition's diagnostics
and recovery images, through real power-ups. Until the rescue menu offers them, the test build
runs the operator's actions in the middle of the start-up (SimSwitch.boot's `steps`).

The blink count is taken from the LED controller's writes in the transcript, as an operator
counts what the LED does, and checked against the clock's seconds register as the switch read
it when the key was pressed."""

import pexpect
import pytest

from bootpath_support import (banner, boot, ended_with_reboot, finish, put, put_rfs, serial_switch, spawn,
                              started_application, text)
from images import DEVELOPMENT_KEY, PRODUCTION_KEY, sample_image

LED_REGISTER = 0x11
WARNING = (b"WARNING: the following test is used to determine physical presence and if completed will put the "
           b"switch in low security mode.\r\nDo you wish to continue y/N? ")
HIT_A_KEY = b"Hit a key to start the test. The blue location LED will blink a number of times."
HOW_MANY = b"\r\nHow many times did the LED blink? "
ENABLED = "Correct. Physical presence established and low security mode enabled\n"
REJECTED = " Image rejected. "


def make_switch(tmp_path, rfs_key=PRODUCTION_KEY):
    sw = serial_switch(tmp_path / "switch", clock="2026-12-05 12:26:00")
    put_rfs(sw, rfs_key)
    return sw


def put_slots(sw, tmp_path):
    """Slot 1 development-signed, slot 2 production-signed."""
    put(sw, 1, sample_image(tmp_path / "dev.img", "1.0.0.1", key=DEVELOPMENT_KEY))
    put(sw, 2, sample_image(tmp_path / "prod.img", "2.0.0.2"))


def switch_seconds_at_key(sw):
    """Whole seconds of switch time at the key question of this power-up. With the time scale at
    0 the switch's time stands still while it waits for a key, where the last thing it did ended
    (a sleep ends `us` after its record)."""
    records = sw.transcript()
    on = max(i for i, r in enumerate(records) if r["kind"] == "power" and r["event"] == "on")
    return max(r["t"] + r.get("us", 0) for r in records[on:]) // 1_000_000


def set_clock_for_key_at(sw, clock_second):
    """Sets the fixed clock so that it shows `clock_second` when the key is pressed. The start-up
    takes the same switch time at every power-up: a first one shows how long."""
    child = spawn(sw, steps="presence")
    child.expect_exact(WARNING)
    child.send(b"y")
    child.expect_exact(HIT_A_KEY)
    elapsed = switch_seconds_at_key(sw)
    child.send(b"\r")
    child.expect_exact(HOW_MANY)
    child.send(f"{led_on_lines(sw)}\r".encode())
    finish(child)
    (sw.dir / "clock").write_text(f"fixed 2026-12-05 12:26:{(clock_second - elapsed) % 60:02d}\n")


def led_writes(records):
    return [r["value"] for r in records if r["kind"] == "led" and r["reg"] == LED_REGISTER]


def blinks(values):
    """Times the blue LED (lit while bit 6 of register 0x11 is clear) came on and went off again."""
    count, lit = 0, False
    for value in values:
        now_lit = not value & 0x40
        if lit and not now_lit:
            count += 1
        lit = now_lit
    return count


def seconds_read(records):
    """The clock's seconds register as the switch read it (the last read of bus 2)."""
    reads = [r for r in records if r["kind"] == "i2c" and r["bus"] == 2 and r["op"] == "read"]
    return int(reads[-1]["data"][:2], 16)


def led_on_lines(sw):
    """How often the blue LED came on in the last power-up, from `switchsim led`."""
    out = sw.run("led", sw.dir).stdout
    last = out.rsplit("power-up ", 1)[-1]
    return sum(1 for line in last.splitlines() if line.endswith(" on"))


def run_attempt(child, sw):
    """One attempt: the key pressed, the dots waited for. Returns the blinks the LED made (as
    `switchsim led` shows them, checked against the raw register writes), the seconds the switch
    read and the dots shown."""
    mark = sw.log_position()
    on_before = led_on_lines(sw)
    child.expect_exact(HIT_A_KEY)
    child.send(b"\r")
    child.expect_exact(HOW_MANY)
    dots = child.before.decode("latin-1").count(".")
    records = sw.records_since(mark)
    seen = led_on_lines(sw) - on_before
    assert seen == blinks(led_writes(records))
    return seen, seconds_read(records), dots


@pytest.mark.parametrize("clock_second,count", [(0, 1), (37, 10), (59, 14)])
def test_presence_counted_from_the_led_enables_low_security(tmp_path, clock_second, count):
    sw = make_switch(tmp_path)
    put_slots(sw, tmp_path)
    set_clock_for_key_at(sw, clock_second)
    child = spawn(sw, steps="presence")
    child.expect_exact(WARNING)
    child.send(b"y")
    seen, seconds, dots = run_attempt(child, sw)
    assert seconds == int(f"{clock_second:02d}", 16)
    assert seen == count
    assert dots == max(count, 11)
    child.send(f"{seen}\r".encode())
    console, _ = finish(child)
    assert ENABLED + "[step presence: 1]\n" in console
    assert sw.path("/tmp/lowsec").read_bytes() == b"quokkami\n"
    # The LED is left at rest (bit 6 set: dark).
    assert led_writes(sw.transcript())[-1] & 0x40
    # The development-signed slot 1 now boots on this production switch.
    assert "Booting image '1'\n" in console and banner("1.0.0.1") in console
    assert sw.reg_get("ACTIVE_IMAGE") == 1


def test_mode_ends_with_the_power(tmp_path):
    """Acceptance: slot 2 boots; with physical presence in the same power-up slot 1 boots;
    after a power cycle slot 2 boots again."""
    sw = make_switch(tmp_path)
    put_slots(sw, tmp_path)
    console, _ = boot(sw)
    assert "Booting image '1'\n" in console and REJECTED in console and banner("2.0.0.2") in console

    child = spawn(sw, steps="presence")
    child.expect_exact(WARNING)
    child.send(b"y")
    seen, _, _ = run_attempt(child, sw)
    child.send(f" {seen} blinks\r".encode())
    console, _ = finish(child)
    assert ENABLED in console and banner("1.0.0.1") in console

    console, _ = boot(sw)
    assert REJECTED in console and banner("2.0.0.2") in console and "1.0.0.1 started" not in console
    assert not sw.path("/tmp/lowsec").exists()


def test_three_wrong_answers_reset_the_board(tmp_path):
    sw = make_switch(tmp_path)
    put_slots(sw, tmp_path)
    child = spawn(sw, steps="presence")
    child.expect_exact(WARNING)
    child.send(b"Y")
    for attempt, answer in ((1, b"\r"), (2, b"abc\r"), (3, b"1234567\r")):
        child.expect_exact(HIT_A_KEY)
        child.send(b"x")
        child.expect_exact(HOW_MANY)
        child.send(answer)
        child.expect_exact(f"Incorrect. Try again (attempt {attempt} of 3)\r\n".encode())
    console, _ = finish(child)
    assert "Maximum number of test failed. Board is resetting\n" in console
    assert ended_with_reboot(sw) and not sw.path("/tmp/lowsec").exists()
    assert "Booting image" not in console


@pytest.mark.parametrize("when", ["blinking", "answering"])
def test_ctrl_c_abandons_the_test(tmp_path, when):
    """Ctrl-C while the LED blinks ends the test at the next period; while the answer is typed,
    once the line is finished, without judging it. The LED is left at rest."""
    sw = make_switch(tmp_path)
    put_slots(sw, tmp_path)
    # Half of real time: the blinks last 11 seconds, so Ctrl-C lands among them on a loaded host.
    child = spawn(sw, steps="presence", timescale="0.5")
    child.expect_exact(WARNING)
    child.send(b"y")
    child.expect_exact(HIT_A_KEY)
    child.send(b"\r")
    if when == "blinking":
        child.expect_exact(b"..")
        child.sendintr()
    else:
        child.expect_exact(HOW_MANY)
        child.send(b"1")
        child.sendintr()
        child.send(b"\r")
    console, _ = finish(child)
    assert "[step presence: 0]\n" in console
    assert "Incorrect" not in console and "Correct" not in console
    if when == "blinking":
        attempt = console.split(HIT_A_KEY.decode())[1].split("[step")[0]
        assert "How many" not in attempt and 2 <= attempt.count(".") < 11
    assert not sw.path("/tmp/lowsec").exists()
    assert led_writes(sw.transcript())[-1] & 0x40
    assert banner("2.0.0.2") in console


def test_override_only_offers_to_disable(tmp_path):
    sw = make_switch(tmp_path)
    put_slots(sw, tmp_path)
    child = spawn(sw, steps="presence", lowsec="grantedall")
    child.expect_exact(b"NOTE: Uboot low security mode override enabled\r\n"
                       b"Switch is in low security mode. Confirm disabling Y/n? ")
    child.send(b"\r")
    console, _ = finish(child)
    assert "[step presence: 1]\n" in console
    # Still on through the override: the development-signed slot 1 boots.
    assert banner("1.0.0.1") in console


@pytest.mark.parametrize("key,disabled", [(b"\r", True), (b"y", True), (b"n", False), (b"N", False)])
def test_disabling_question(tmp_path, key, disabled):
    sw = make_switch(tmp_path)
    put_slots(sw, tmp_path)
    child = spawn(sw, steps="lowsec,presence")
    child.expect_exact(b"Switch is in low security mode. Confirm disabling Y/n? ")
    child.send(key)
    console, _ = finish(child)
    assert sw.path("/tmp/lowsec").exists() != disabled
    assert (banner("2.0.0.2") in console) == disabled


def test_key_wipe_and_quiet_recreation(tmp_path):
    sw = make_switch(tmp_path)
    put_slots(sw, tmp_path)
    boot(sw)
    assert sw.path("/user/production_key.pub.pem").exists()
    child = spawn(sw, steps="wipe")
    child.expect_exact(b"Confirm: wiping system keys y/N: ")
    child.send(b"y")
    console, _ = finish(child)
    assert ("\nSystem keys have been deleted. Reset the switch to complete the operation\n[step wipe: 1]\n"
            in console)
    assert "rm /user/*.pem" in sw.shell_commands()
    console, _ = boot(sw)
    assert "Updating" not in console
    assert sw.path("/user/production_key.pub.pem").exists() and sw.path("/user/development_key.pub.pem").exists()


def test_presence_key_wipe_and_diagnostics_from_the_rescue_menu(tmp_path):
    """The operator's actions on the menu letters: P establishes physical presence, then Exit
    goes on with the start-up, and the development-signed slot 1 boots; K wipes the keys; D is
    refused on this secured switch once the power-up has ended low security mode again."""
    sw = make_switch(tmp_path)
    put_slots(sw, tmp_path)
    sw.env(diagnostics="rescue")
    child = spawn(sw)
    child.expect_exact(b"Option? : ")
    child.send(b"p")
    child.expect_exact(WARNING)
    child.send(b"y")
    seen, _, _ = run_attempt(child, sw)
    child.send(f"{seen}\r".encode())
    child.expect_exact(ENABLED.encode().replace(b"\n", b"\r\n"))
    child.expect_exact(b"Option? : ")
    child.send(b"K")
    child.expect_exact(b"Confirm: wiping system keys y/N: ")
    child.send(b"y")
    child.expect_exact(b"Option? : ")
    child.send(b"e")
    console, _ = finish(child)
    assert "System keys have been deleted. Reset the switch to complete the operation\n" in console
    assert "Booting image '1'\n" in console and banner("1.0.0.1") in console

    child = spawn(sw)
    child.expect_exact(b"Option? : ")
    child.send(b"d")
    child.expect_exact(b"Standalone diags cannot be run on a secured switch\r\n"
                       b"Please establish physical presence first\r\n")
    child.expect_exact(b"Option? : ")
    child.send(b"e")
    console, _ = finish(child)
    assert REJECTED in console and banner("2.0.0.2") in console
