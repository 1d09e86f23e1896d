"""switchsim's commands: their round trips through a switch directory, their errors, and how
`switchsim boot` runs imgmgr on a terminal and reports the end of the run."""

import os
import pathlib
import subprocess
import time
import zlib

import pexpect
import pytest

from simswitch import ERASE_SIZE, SimSwitch

SWITCHSIM = os.environ.get("SWITCHSIM", "switchsim")


def switchsim(*args):
    return subprocess.run([SWITCHSIM, *map(str, args)], capture_output=True, text=True)


@pytest.fixture
def sw(tmp_path):
    return SimSwitch(tmp_path / "switch").create(serial="SN-0042")


def fake_imgmgr(tmp_path, body):
    """A stand-in for imgmgr, to check what switchsim reports about a run."""
    path = tmp_path / "fake-imgmgr"
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return SimSwitch(tmp_path / "switch", imgmgr=str(path), emulator="")


COMMANDS = ["create", "env", "reg", "fault", "flash", "usb", "boot", "sweep", "show", "log"]


def test_help_overall_and_per_command():
    overall = switchsim("--help")
    assert overall.returncode == 0
    for command in COMMANDS:
        assert f"switchsim {command} " in overall.stdout
        own = switchsim(command, "--help")
        assert own.returncode == 0, command
        assert own.stdout.startswith(f"usage: switchsim {command} "), command
    fault_help = switchsim("fault", "--help").stdout
    for spec in ["i2c-bus=N", "i2c-dev=ADDR", "clock=unreadable", "board-write=REG", "erase=PART:BLOCK",
                 "write=PART:BLOCK", "powercut=N", "torn=yes", "seed=S", "shell=broken"]:
        assert spec in fault_help


@pytest.mark.parametrize("args, message", [
    ([], "usage: switchsim COMMAND"),
    (["frobnicate"], "unknown command 'frobnicate'"),
    (["reg"], "missing DIR"),
    (["show", "{missing}"], "not a simulated switch directory"),
    (["create", "{sw}"], "is not empty"),
    (["create", "{new}", "--clock", "2026-02-30 10:00:00"], "bad clock"),
    (["create", "{new}", "--clock"], "--clock needs a value"),
    (["reg", "{sw}", "BOOT_SLOT=256"], "not a byte value"),
    (["reg", "{sw}", "TIMESTAMP_SLOT1=0102"], "expected 7 bytes"),
    (["reg", "{sw}", "NO_SUCH_REG=1"], "unknown register 'NO_SUCH_REG'"),
    (["env", "{sw}", "novalue"], "is not NAME=VALUE"),
    (["fault", "{sw}", "erase=kernel:999"], "block of kernel must be a number from 0 to 127"),
    (["fault", "{sw}", "i2c-bus=7"], "bus number from 0 to 2"),
    (["flash", "{sw}", "nvram", "--dump"], "unknown partition 'nvram'"),
    (["flash", "{sw}", "kernel"], "exactly one of --write FILE and --dump"),
    (["flash", "{sw}", "kernel", "--write", "{missing}"], "No such file or directory"),
    (["flash", "{sw}", "uboot", "--write", "{big}"], "do not fit in uboot"),
    (["boot", "{sw}", "--imgmgr", "{missing}"], "No such file or directory"),
    (["usb", "{sw}", "--never-mounts"], "no stick in"),
    (["usb", "{sw}", "remove"], "no stick in"),
    (["usb", "{sw}", "insert", "{missing}"], "No such file or directory"),
    (["usb", "{sw}", "insert", "{big}", "--mount-after", "soon"], "--mount-after takes seconds"),
    (["usb", "{sw}", "insert", "--mount-after", "1", "--never-mounts"], "at most one of"),
    (["usb", "{sw}", "eject"], "unexpected argument 'eject'"),
])
def test_errors_name_the_problem_and_fail(sw, tmp_path, args, message):
    big = tmp_path / "big.bin"
    big.write_bytes(b"\0" * 0x80001)
    names = {"sw": sw.dir, "missing": tmp_path / "missing", "new": tmp_path / "new", "big": big}
    result = switchsim(*[a.format(**names) for a in args])
    assert result.returncode != 0
    assert message in result.stderr
    if "{missing}" in args:
        assert str(tmp_path / "missing") in result.stderr


def test_create_lays_out_a_fresh_switch(tmp_path):
    sw = SimSwitch(tmp_path / "a").create(serial="ABCDEFGHIJKLMNOP", clock="2030-01-02 03:04:05")
    assert sw.reg_get("BOOT_SLOT") == 1
    assert sw.reg_get("USB_MARKER") == 0
    assert sw.reg_get("ACTIVE_IMAGE") == 0
    assert sw.reg_get("BOARD_IDENTITY") == b"ABCDEFGHIJKL"
    assert sw.reg_get("TIMESTAMP_SLOT2") == bytes(7)
    assert sw.flash_read("rfs") == b"\xff" * 0xA00000
    assert list(sw.user.iterdir()) == []
    for program in ["reboot", "mount", "umount", "date", "flash_eraseall", "dhclient", "ifconfig", "route",
                    "backtrace", "gdbserver", "sh", "busybox", "tftp", "tar", "gunzip", "md5sum"]:
        assert os.access(sw.root / "bin" / program, os.X_OK), program
    rx = sw.root / "usr" / "bin" / "rx"
    assert os.access(rx, os.X_OK) and "/usr/bin/rx -c -U" in rx.read_text()
    assert "clock: fixed, 2030-01-02 03:04:05" in sw.run("show", sw.dir).stdout

    unnamed = SimSwitch(tmp_path / "b").create()
    assert unnamed.reg_get("BOARD_IDENTITY") == bytes(12)

    sw.reg_set("BOOT_SLOT", 2)
    (sw.dir / "notes.txt").write_text("mine")
    sw.create(force=True)
    assert sw.reg_get("BOOT_SLOT") == 1
    assert (sw.dir / "notes.txt").read_text() == "mine"


def test_registers_round_trip(sw):
    sw.reg_set("BOOT_SLOT", 2)
    sw.reg_set("USB_MARKER", "0xd5")
    sw.reg_set("TIMESTAMP_SLOT1", bytes([0x30, 0x27, 0x12, 0x07, 0x05, 0x12, 0x26]))
    sw.reg_set("0x120", 7)
    assert sw.reg_get("BOOT_SLOT") == 2
    assert sw.reg_get("USB_MARKER") == 213
    assert sw.reg_get("TIMESTAMP_SLOT1") == bytes.fromhex("30271207051226")
    assert sw.reg_get("0x120") == 7
    board = (sw.dir / "board.bin").read_bytes()
    assert board[0x100] == 2 and board[0x13B] == 213 and board[0x108:0x10F] == bytes.fromhex("30271207051226")
    listing = sw.run("reg", sw.dir).stdout.splitlines()
    assert listing == ["BOOT_SLOT=2", "ACTIVE_IMAGE=0", "USB_MARKER=213", "TIMESTAMP_SLOT1=30271207051226",
                       "TIMESTAMP_SLOT2=00000000000000", "BOARD_IDENTITY=534e2d303034320000000000"]

    # A bad value in a list changes nothing.
    assert switchsim("reg", sw.dir, "BOOT_SLOT=1", "USB_MARKER=x").returncode != 0
    assert sw.reg_get("BOOT_SLOT") == 2


def test_environment_round_trip_and_format(sw):
    assert switchsim("env", sw.dir).stdout == "(environment partition is erased: no environment)\n"
    sw.env_set(["gdbserver=on", "gdbport=2345", "diagnostics=rescue"])
    assert sw.env() == {"gdbserver": "on", "gdbport": "2345", "diagnostics": "rescue"}
    region = sw.flash_read("ubootenv", 0, 0x2000)
    entries = b"gdbserver=on\0gdbport=2345\0diagnostics=rescue\0\0"
    assert region[4:4 + len(entries)] == entries
    assert region[4 + len(entries):] == b"\xff" * (0x2000 - 4 - len(entries))
    assert int.from_bytes(region[:4], "big") == zlib.crc32(region[4:])
    assert sw.flash_read("ubootenv", 0x2000, ERASE_SIZE - 0x2000) == b"\xff" * (ERASE_SIZE - 0x2000)

    sw.env(shell="on")
    assert sw.env_entries() == ["shell=on"]

    sw.flash_write("ubootenv", bytes([region[0] ^ 0xFF]) + region[1:])
    out = switchsim("env", sw.dir).stdout
    assert out.startswith("(bad checksum: stored 0x")
    assert "gdbserver=on" in out


def test_faults_round_trip(sw):
    assert sw.faults() == []
    sw.fault("i2c-dev=82", "erase=kernel:3", "powercut=5")
    sw.fault("shell=broken")
    assert sw.faults() == ["i2c-dev=0x52", "erase=kernel:3", "powercut=5", "shell=broken"]
    sw.fault("clear", "clock=unreadable")
    assert sw.faults() == ["clock=unreadable"]
    sw.fault("clear", "seed=7", "torn=yes", "powercut=3")
    assert sw.faults() == ["powercut=3", "torn=yes", "seed=7"]
    # A torn cut says how the cut at operation N falls: without N it means nothing.
    for specs, message in [(["clear", "torn=yes"], "torn=yes needs powercut=N"),
                           (["clear", "powercut=2", "seed=4"], "seed=S needs torn=yes"),
                           (["torn=maybe"], "torn takes yes or no")]:
        result = switchsim("fault", sw.dir, *specs)
        assert result.returncode == 2 and message in result.stderr, (specs, result.stderr)
    assert sw.faults() == ["powercut=3", "torn=yes", "seed=7"]
    sw.fault("clear")
    assert switchsim("fault", sw.dir).stdout == "no faults\n"


def test_flash_writes_like_a_boot_loader_and_dumps(sw, tmp_path):
    sw.flash_write("kernel", b"\0" * (3 * ERASE_SIZE))
    image = tmp_path / "image.bin"
    image.write_bytes(b"HDR!" + bytes(range(20)))
    sw.run("flash", sw.dir, "kernel", "--write", image, "--offset", ERASE_SIZE + 10)
    assert sw.flash_read("kernel", 0, ERASE_SIZE) == b"\0" * ERASE_SIZE
    block = sw.flash_read("kernel", ERASE_SIZE, ERASE_SIZE)
    assert block == b"\xff" * 10 + image.read_bytes() + b"\xff" * (ERASE_SIZE - 34)
    assert sw.flash_read("kernel", 2 * ERASE_SIZE, 4) == b"\0" * 4
    assert sw.counters("kernel") == {"erases": 0, "writes": 0, "nor": 0}
    dump = sw.run("flash", sw.dir, "kernel", "--dump", "--offset", "0x1000a", "--length", 20).stdout
    assert dump.splitlines() == [
        "0001000a  48 44 52 21 00 01 02 03 04 05 06 07 08 09 0a 0b  |HDR!............|",
        "0001001a  0c 0d 0e 0f                                      |....|",
    ]


def test_show_and_log_describe_the_switch(sw):
    (sw.user / "images").mkdir()
    (sw.user / "images" / "image1").write_bytes(b"x" * 1234)
    with open(sw.dir / "transcript.jsonl", "a") as t:
        t.write('{"t":1500000,"kind":"shell","cmd":"cd /tmp \\ntar mxzf /tmp/a.tar.gz \\nrm x\\\\y\\n"}\n')
        t.write('{"t":2000000,"kind":"stub","prog":"reboot","args":[]}\n')
    shown = sw.run("show", sw.dir).stdout
    assert "BOOT_SLOT=1" in shown
    assert "  kernel     " + "ff" * 24 + "  erases 0 writes 0 nor 0" in shown
    assert "/user/images/image1" in shown and "1234 bytes" in shown
    assert "Transcript (last 2 of 2 records):" in shown
    log = sw.run("log", sw.dir).stdout.splitlines()
    assert log == ["     1.500000 shell   cd /tmp \\ntar mxzf /tmp/a.tar.gz \\nrm x\\\\y\\n",
                   "     2.000000 program reboot"]


@pytest.mark.parametrize("body, last_line, status", [
    ("exit 0\n", "imgmgr exited with status 0", 0),
    ("exit 5\n", "imgmgr exited with status 5", 1),
    ("kill -TERM $$\n", "imgmgr was killed by signal 15 (Terminated)", 1),
    ('printf \'{"t":1,"kind":"stub","prog":"reboot","args":[]}\\n\' >> "$IMGMGR_SIM_DIR/transcript.jsonl"\n',
     "reboot requested; imgmgr exited with status 0", 0),
    ('printf \'{"t":1,"kind":"exec","file":"/bin/backtrace","arg0":"backtrace","path":"/bin/backtrace"}\\n\''
     ' >> "$IMGMGR_SIM_DIR/transcript.jsonl"\nexit 3\n',
     "application started (/bin/backtrace); it exited with status 3", 0),
    ('printf \'{"t":1,"kind":"power","event":"cut","ops":4,"op":"mtd erase rfs 0x0+0x10000"}\\n\''
     ' >> "$IMGMGR_SIM_DIR/transcript.jsonl"\nexit 99\n',
     "power cut (mtd erase rfs 0x0+0x10000)", 3),
])
def test_boot_reports_how_the_run_ended(tmp_path, body, last_line, status):
    sw = fake_imgmgr(tmp_path, body).create()
    output, exit_status = sw.boot_to_end(timeout=20)
    assert output.decode().rstrip("\r\n").splitlines()[-1] == "switchsim: " + last_line
    assert exit_status == status


def test_boot_gives_the_console_and_ctrl_c_to_imgmgr(tmp_path):
    sw = fake_imgmgr(tmp_path, 'trap \'echo "got SIGINT"\' INT\n'
                               'echo "dir=$IMGMGR_SIM_DIR"\n'
                               'printf "name? "\nread answer\necho "hello $answer"\n'
                               'sleep 1\necho "still here"\n').create()
    child = sw.boot(timeout=20)
    child.expect(rb"dir=(\S+)\r\n")
    assert pathlib.Path(child.match.group(1).decode()) == sw.dir.resolve()
    child.expect_exact(b"name? ")
    child.sendline(b"switch")
    child.expect_exact(b"hello switch\r\n")
    child.sendintr()
    child.expect_exact(b"got SIGINT\r\n")
    child.expect_exact(b"still here\r\n")
    child.expect_exact(b"switchsim: imgmgr exited with status 0")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


def test_boot_runs_imgmgr_to_its_end(sw):
    if not sw.imgmgr:
        pytest.skip("IMGMGR_BIN is not set")
    def boot_to_end():
        # Nothing bootable: the rescue menu comes up, and Reboot ends the run.
        child = sw.boot(timeout=120)
        child.expect_exact(b"Option? : ")
        child.send(b"r")
        child.expect(pexpect.EOF)
        child.close()
        return child.before

    output = boot_to_end()
    assert b"switchsim: " in output
    records = sw.transcript()
    assert records[0]["kind"] == "power" and records[0]["event"] == "on"
    assert records[0]["clock"] == "2026-12-05 12:27:30"
    # The switch's time keeps running across power-ups of a fixed clock.
    boot_to_end()
    second_on = [r for r in sw.records("power") if r["event"] == "on"][1]
    assert second_on["clock"] > "2026-12-05 12:27:30"


def test_a_slow_host_leaves_the_switchs_times_alone(tmp_path):
    """At time scale 0 a session reads the same switch times however slowly the host runs: of two
    identical switches going through the physical-presence test, one has a `mount` that takes a
    real second, and its operator waits a second before pressing the key."""
    if not os.environ.get("IMGMGR_STEPS_BIN"):
        pytest.skip("IMGMGR_STEPS_BIN is not set")
    runs = []
    for name, slow in (("fast", False), ("slow", True)):
        sw = SimSwitch(tmp_path / name).create(serial="SN-0042", clock="2027-03-14 10:00:02")
        if slow:
            mount = sw.root / "bin" / "mount"
            first, rest = mount.read_text().split("\n", 1)
            mount.write_text(first + "\nsleep 1\n" + rest)
        child = sw.boot(timeout=120, steps="presence")
        child.expect_exact(b"Do you wish to continue y/N? ")
        child.send(b"y")
        child.expect_exact(b"Hit a key to start the test. The blue location LED will blink a number of times.")
        if slow:
            time.sleep(1)
        child.send(b"\r")
        child.expect_exact(b"How many times did the LED blink? ")
        blinks = sw.run("led", sw.dir).stdout.count(" on\n")
        child.send(f"{blinks}\r".encode())
        child.expect_exact(b"Correct. Physical presence established")
        # Nothing to boot: the rescue menu, left with Reboot.
        child.expect_exact(b"Option? : ")
        child.send(b"r")
        child.expect(pexpect.EOF)
        child.close()
        runs.append(sw)
    fast, slow = runs
    assert [(r["t"], r["kind"]) for r in slow.transcript()] == [(r["t"], r["kind"]) for r in fast.transcript()]
    led = fast.run("led", fast.dir).stdout
    assert slow.run("led", slow.dir).stdout == led
    assert led.startswith("power-up 1\n    0.000000 off\n    0.100000 on\n    1.200000 off\n    2.300000 on\n")
    assert (slow.dir / "clock").read_text() == (fast.dir / "clock").read_text()


def test_imgmgr_refuses_to_run_without_a_switch(tmp_path):
    imgmgr = os.environ.get("IMGMGR_BIN")
    if not imgmgr:
        pytest.skip("IMGMGR_BIN is not set")
    command = os.environ.get("IMGMGR_EMULATOR", "").split() + [imgmgr]
    env = {k: v for k, v in os.environ.items() if k != "IMGMGR_SIM_DIR"}
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert "IMGMGR_SIM_DIR is not set" in result.stderr
    result = subprocess.run(command, env=dict(env, IMGMGR_SIM_DIR=str(tmp_path)), capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 2
    assert "not a simulated switch directory" in result.stderr


def test_usb_stick_round_trip(sw, tmp_path):
    boot_image = tmp_path / "TXB5040_Boot.img"
    boot_image.write_bytes(b"B" * 300)
    replacement = tmp_path / "TXB5040_replace2_OS.img"
    replacement.write_bytes(b"R" * 70)
    assert switchsim("usb", sw.dir).stdout == "no stick\n"

    sw.run("usb", sw.dir, "insert", boot_image, replacement)
    assert sw.reg_get("USB_MARKER") == 213
    assert sw.usb_files() == {"TXB5040_Boot.img": b"B" * 300, "TXB5040_replace2_OS.img": b"R" * 70}
    listing = ["stick inserted; its file system comes up 2 s (switch time) after power-up",
               "  TXB5040_Boot.img                         300 bytes",
               "  TXB5040_replace2_OS.img                  70 bytes"]
    assert switchsim("usb", sw.dir).stdout.splitlines() == listing
    assert "USB stick:\n" + "".join("  " + line + "\n" for line in listing) in sw.run("show", sw.dir).stdout

    # Another insert adds to the stick; a file of the same name is replaced.
    replacement.write_bytes(b"S" * 10)
    sw.usb_insert({"TXB5040_OS.img": b"O" * 5}, mount_after=0.25)
    sw.run("usb", sw.dir, "insert", replacement)
    assert sw.usb_files() == {"TXB5040_Boot.img": b"B" * 300, "TXB5040_OS.img": b"O" * 5,
                              "TXB5040_replace2_OS.img": b"S" * 10}
    assert switchsim("usb", sw.dir).stdout.startswith(
        "stick inserted; its file system comes up 0.25 s (switch time) after power-up\n")
    sw.run("usb", sw.dir, "--never-mounts")
    assert switchsim("usb", sw.dir).stdout.startswith("stick inserted; its file system never comes up\n")

    sw.run("usb", sw.dir, "remove")
    assert sw.reg_get("USB_MARKER") == 0
    assert sw.usb_files() == {}
    assert switchsim("usb", sw.dir).stdout == "no stick\n"
    assert "USB stick:\n  no stick\n" in sw.run("show", sw.dir).stdout


def test_power_up_empties_tmp_and_brings_up_the_stick(sw):
    if not sw.imgmgr:
        pytest.skip("IMGMGR_BIN is not set")
    for name in ["gdb", "lowsec", "image"]:
        (sw.tmp / name).write_text("left by an earlier run")
    sw.usb_insert({"TXB5040_OS.img": b"os image"}, mount_after=0)
    mark = sw.log_position()
    sw.boot_to_end(timeout=120)
    for name in ["gdb", "lowsec", "image"]:
        assert not (sw.tmp / name).exists(), name
    assert [r["event"] for r in sw.records_since(mark, "usb")] == ["mounted"]
    assert (sw.tmp / "usb").is_dir()
    assert (sw.mnt_usb / "TXB5040_OS.img").read_bytes() == b"os image"

    # A stick whose file system never comes up leaves no sign and an empty mount point.
    sw.run("usb", sw.dir, "--never-mounts")
    mark = sw.log_position()
    sw.boot_to_end(timeout=120)
    assert sw.records_since(mark, "usb") == []
    assert not (sw.tmp / "usb").exists()
    assert list(sw.mnt_usb.iterdir()) == []
    assert sw.usb_files() == {"TXB5040_OS.img": b"os image"}
