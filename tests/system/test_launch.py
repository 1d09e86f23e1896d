"""Launching the application of a booted image: unpacking, install script and env-setup, the
start modes in their order of precedence, the shell drop, and the debugger taken from the
other slot."""

import gzip

import pytest

from bootpath_support import (TARBALL, UNPACK, accepted, answer_shell, banner, boot, ended_with_reboot, finish, put,
                              spawn, started_application, switch)  # noqa: F401 (switch is a fixture)
from images import APPLICATION, KERNEL, form2, form3, imgtool_image, sample_image, tarball

APP = "/tmp/home/bin/mp.elf.strip"
NO_GDB = "**** GDB mode selected but GDB not available. Please install GDB image ***\n"
FAKE_GDB = '#!/bin/sh\necho "fake gdb: debugging ${1##*/}"\nexec "$1"\n'


@pytest.fixture
def booted_slot1(switch, tmp_path):
    put(switch, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    return switch


def commands_after_unpack(sw):
    commands = sw.shell_commands()
    return commands[commands.index(UNPACK):]


def put_gdb_image(sw, tmp_path, slot=2):
    """A debugger image: an application component whose payload is a gzip'd executable."""
    image = imgtool_image(tmp_path / "gdb.img", gzip.compress(FAKE_GDB.encode(), mtime=0), version="9.9.9.9")
    put(sw, slot, image)
    return len(image) - int.from_bytes(image[22:24], "big")


def test_normal_start(booted_slot1):
    sw = booted_slot1
    console, status = boot(sw)
    assert accepted(console, "Booting image '1'\n",
                    "Running install script\nSample application 1.0.0.1: install script done\n" + banner("1.0.0.1"))
    assert commands_after_unpack(sw) == [UNPACK, "/tmp/home/bin/install.sh"]
    # The one-second wait comes before the unpacking.
    kinds = [(r["kind"], r.get("us") or r.get("cmd")) for r in sw.transcript() if r["kind"] in ("sleep", "shell")]
    assert kinds[kinds.index(("shell", UNPACK)) - 1] == ("sleep", 1000000)
    assert status == 0 and started_application(sw)
    assert sw.records("exec")[0]["arg0"] == "/bin/backtrace"
    assert sw.path("/tmp/sample-installed").read_text() == "1.0.0.1\n"
    assert not sw.path(TARBALL).exists()
    assert sw.reg_get("ACTIVE_IMAGE") == 1


# Boot-loader options -> the command that starts the application (None: the launcher does)
# and a line the application prints besides its banner.
START_MODES = {
    "gdbserver": ({"gdbserver": "on"}, "/bin/gdbserver :1234 /tmp/home/bin/mp.elf.strip\n", None),
    "gdbserver-memchk-port": ({"gdbserver": "on", "memchk": "on", "gdbport": "2345", "gdb": "on"},
                              "LD_PRELOAD=libduma.so.0.0.0 /bin/gdbserver :2345 /tmp/home/bin/mp.elf.strip\n",
                              None),
    "memchk": ({"memchk": "on"}, "LD_PRELOAD=libduma.so.0.0.0 /tmp/home/bin/mp.elf.strip\n",
               "Sample switch application: running with LD_PRELOAD=libduma.so.0.0.0\n"),
    "gdb-without-debugger": ({"gdb": "on"}, None, None),
    "gdb-memchk-without-debugger": ({"gdb": "on", "memchk": "on"}, None, None),
}


@pytest.mark.parametrize("env,command,extra", START_MODES.values(), ids=START_MODES.keys())
def test_start_modes(booted_slot1, env, command, extra):
    sw = booted_slot1
    child = spawn(sw, **env)
    # Remote debugging configures the management port first; accept DHCP if it is offered.
    if child.expect([rb"Use DHCP for network configuration\? y/N: ", rb"Booting image '1'"]) == 0:
        child.send(b"y\r")
    console, status = finish(child)
    assert status == 0 and banner("1.0.0.1") in console
    if extra:
        assert extra in console
    issued = commands_after_unpack(sw)
    if command is None:
        assert started_application(sw)
        assert not any("LD_PRELOAD" in c or "gdbserver" in c for c in issued)
    else:
        assert issued[-2:] == [command, "reboot"]
        assert ended_with_reboot(sw)
    if "gdb" in env and "gdbserver" not in env:
        assert ("Extracting GDB from image slot 2\n"
                "Failed to open GDB image (from slot 2)\n") in console
        assert console.index(NO_GDB) < console.index(banner("1.0.0.1"))
    else:
        assert "Extracting GDB" not in console and NO_GDB not in console
    gdbserver = sw.stub_calls("gdbserver")
    if "gdbserver" in env:
        assert gdbserver == [("gdbserver", [":" + env.get("gdbport", "1234"), APP])]
        preload = [r.get("preload") for r in sw.records("stub") if r["prog"] == "gdbserver"]
        assert preload == (["libduma.so.0.0.0"] if "memchk" in env else [None])
    else:
        assert gdbserver == []


def test_gdb_from_other_slot(booted_slot1, tmp_path):
    sw = booted_slot1
    payload_len = put_gdb_image(sw, tmp_path)
    console, status = boot(sw, gdb="on", memchk="on")
    assert ("Extracting GDB from image slot 2\n"
            f"Found GDB image 2 of length = {payload_len}.\n"
            "decompressing GDB....\n") in console
    assert ("*** Launching under GDB ***\n"
            "fake gdb: debugging mp.elf.strip\n"
            + banner("1.0.0.1")) in console
    commands = sw.shell_commands()
    i = commands.index("gunzip /tmp/gdb.gz")
    assert commands[i:i + 3] == ["gunzip /tmp/gdb.gz", "tar -tf /tmp/gdb > /dev/null 2>&1", "chmod +x /tmp/gdb"]
    assert commands_after_unpack(sw)[-2:] == ["/tmp/gdb /tmp/home/bin/mp.elf.strip", "reboot"]
    assert sw.path("/tmp/gdb").read_text() == FAKE_GDB
    assert "LD_PRELOAD" not in console
    assert status == 0 and ended_with_reboot(sw)


def test_gdb_taken_from_slot1_when_slot2_boots_in_its_place(switch, tmp_path):
    put(switch, 2, sample_image(tmp_path / "v2.img", "2.0.0.2"))
    console, _ = boot(switch, gdb="on")
    assert accepted(console, "Failed to open Application image 1. Trying image 2.\n", "Extracting GDB")
    assert "Extracting GDB from image slot 1\nFailed to open GDB image (from slot 1)\n" in console
    assert NO_GDB in console
    assert started_application(switch)
    assert switch.reg_get("ACTIVE_IMAGE") == 2


def test_ordinary_application_in_other_slot_is_no_debugger(booted_slot1, tmp_path):
    sw = booted_slot1
    put(sw, 2, sample_image(tmp_path / "v2.img", "2.0.0.2"))
    console, _ = boot(sw, gdb="on")
    assert "decompressing GDB....\nUnexpected format for GDB image.\n" in console
    assert "rm /tmp/gdb" in sw.shell_commands()
    assert not sw.path("/tmp/gdb").exists()
    assert NO_GDB in console and banner("1.0.0.1") in console
    assert started_application(sw)


# The other slot's first component as extract_gdb sees it: refused before anything is copied.
GDB_PAYLOAD = gzip.compress(FAKE_GDB.encode(), mtime=0)
HOSTILE_DEBUGGERS = {
    "kernel-component": (form3(KERNEL, GDB_PAYLOAD), "0x36b7261"),
    "form2-flag-kept-in-message": (form2(APPLICATION, GDB_PAYLOAD, length=0x10000000), "0x816b7261"),
    "payload-past-file": (form3(APPLICATION, GDB_PAYLOAD, length=len(GDB_PAYLOAD) + 100), "0x16b7261"),
    "hdr_len-beyond-component": (form3(APPLICATION, GDB_PAYLOAD, hdr_len=60000), "0x16b7261"),
    "len-below-hdr_len-16": (form3(APPLICATION, b"", records=b"\0" * 8, length=5), "0x16b7261"),
    "shorter-than-a-header": (b"\x01\x6b" * 5, "0x0"),
}


@pytest.mark.parametrize("image,magic", HOSTILE_DEBUGGERS.values(), ids=HOSTILE_DEBUGGERS.keys())
def test_hostile_debugger_image_is_refused(booted_slot1, image, magic):
    sw = booted_slot1
    put(sw, 2, image)
    console, _ = boot(sw, gdb="on")
    assert f"Extracting GDB from image slot 2\nImage has invalid header {magic}\nRunning install script\n" in console
    assert NO_GDB in console
    assert sw.path("/tmp/gdb.gz").read_bytes() == b""
    assert "gunzip /tmp/gdb.gz" not in sw.shell_commands()
    assert started_application(sw)


def test_shell_drop_then_normal_start(booted_slot1):
    sw = booted_slot1
    child = spawn(sw, shell="on")
    child.expect(rb"Dropping into shell\r\n")
    answer_shell(child, b"echo in-the-shell\r")
    answer_shell(child)
    console, status = finish(child)
    assert "in-the-shell\n" in console
    assert console.index("Dropping out of shell\n") < console.index(banner("1.0.0.1"))
    assert commands_after_unpack(sw) == [UNPACK, "/tmp/home/bin/install.sh", "/bin/sh\n"]
    assert status == 0 and started_application(sw)


def test_env_setup_without_install_script_is_ignored(switch, tmp_path):
    app = tarball({
        "home/bin/mp.elf.strip": ('#!/bin/sh\necho "greeting=${SAMPLE_GREETING-unset}"\n', 0o755),
        "home/bin/env-setup": ("SAMPLE_GREETING hello\n", 0o644),
    })
    put(switch, 1, imgtool_image(tmp_path / "app.img", app))
    console, _ = boot(switch)
    assert "greeting=unset\n" in console and "Running install script" not in console


def test_env_setup_words_and_odd_name(switch, tmp_path):
    value = "v" * 600
    app = tarball({
        "home/bin/mp.elf.strip": ('#!/bin/sh\necho "A=$A B=$B LAST=${LAST-unset}. WIDE=${#WIDE}"\n'
                                  'env | grep -c "^v\\{89\\}=x$"\n', 0o755),
        "home/bin/install.sh": ("#!/bin/sh\n", 0o755),
        "home/bin/env-setup": (f"A one\n\tB   two A three\nWIDE {value} x LAST", 0o644),
    })
    put(switch, 1, imgtool_image(tmp_path / "app.img", app))
    console, _ = boot(switch)
    assert "A=three B=two LAST=. WIDE=511\n" in console
    assert "\n1\n" in console


def test_launcher_missing(booted_slot1):
    sw = booted_slot1
    sw.path("/bin/backtrace").unlink()
    console, status = boot(sw)
    assert "Failed to start Application OS.\n" in console
    assert [r.get("result") for r in sw.records("exec")] == ["ENOENT"]
    assert banner("1.0.0.1") not in console
    assert status == 0 and ended_with_reboot(sw)


def test_shell_that_cannot_run(booted_slot1):
    sw = booted_slot1
    sw.fault("shell=broken")
    console, status = boot(sw)
    assert ("Failed to gunzip Application OS.\n"
            "System reboot failed, please power-cycle.\n") in console
    assert sw.reg_get("ACTIVE_IMAGE") == 1
    assert not sw.records("exec")
