"""Power-ups of the switch build on the board rig: the same switch directories and console texts
as the simulator's scenarios, through the real kernel's i2c-dev, MTD and tty drivers."""

import calendar
import hashlib
import io
import re
import socket
import struct
import time

import pexpect

from bootpath_support import SERIAL, answer_shell, banner, ended_with_reboot, finish, started_application, text
from images import PRODUCTION_KEY, RFS, form3, sample_image
from simswitch import SimSwitch
from test_usb_stick import EXTRACTING, VERIFIED, boot_image, insert, log_lines

RIG_TIMEOUT = 300
CLOCK = "2026-12-05 12:27:30"
KEY_FILES = ["production_key.pub.pem", "development_key.pub.pem"]


def production_switch(directory, engine):
    """A production switch as the simulator's boot-path tests make it: serial set, a
    production-signed root filesystem in flash, the clock at CLOCK."""
    sw = SimSwitch(directory, engine=engine).create(serial=SERIAL, clock=CLOCK)
    sw.path("/user/images").mkdir(parents=True, exist_ok=True)
    sw.flash_write("rfs", form3(RFS, b"R" * 4096, sign_with=PRODUCTION_KEY))
    return sw


def put(sw, slot, data):
    sw.path(f"/user/images/image{slot}").write_bytes(data)


def start(sw, env=None):
    """Powers up on the rig with the console kept for `finish`."""
    child = sw.boot(timeout=RIG_TIMEOUT, env=env)
    child.logfile_read = io.BytesIO()
    return child


def monitor(path, command):
    """One command to QEMU's human monitor on its socket; returns what it answered."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(str(path))
        seen = b""
        while not seen.endswith(b"(qemu) "):
            seen += s.recv(4096)
        s.sendall(command.encode() + b"\n")
        seen = b""
        while not seen.endswith(b"(qemu) "):
            seen += s.recv(4096)
        return seen.decode(errors="replace")


def carrier_once_settled(child, wanted):
    """The board's carrier for eth0 once it reads `wanted`, or after a minute: the kernel's link
    watch runs on its own time, which a loaded host stretches."""
    child.send(b"i=0; while [ $(cat /sys/class/net/eth0/carrier) != %d ] && [ $i -lt 60 ]; do sleep 1; "
               b"i=$((i+1)); done; echo carrier-$(cat /sys/class/net/eth0/carrier)\r" % wanted)
    child.expect(rb"carrier-(\d)\r\n")
    return child.match.group(1)


def power_up(sw):
    out, status = sw.boot_to_end(timeout=RIG_TIMEOUT)
    return text(out), status


def rig_records(sw, kind):
    return [r for r in sw.records(kind) if r.get("engine") == "rig"]


def test_fallback_to_slot2_sets_active_image_writes_keys_and_sets_clock(tmp_path):
    good = sample_image(tmp_path / "v1.img", "1.0.0.1")
    damaged = bytes([good[0] ^ 0x01]) + good[1:]
    second = sample_image(tmp_path / "v2.img", "2.0.0.2")
    rig = production_switch(tmp_path / "rig", "rig")
    twin = production_switch(tmp_path / "sim", "sim")
    for sw in (rig, twin):
        put(sw, 1, damaged)
        put(sw, 2, second)

    console, status = power_up(rig)
    assert ("Booting image '1'\n"
            "Image1 CRC failed, trying Image2 now.\n"
            "Booting image '2'\n") in console
    assert banner("2.0.0.2") in console
    assert status == 0 and started_application(rig)
    # board.bin is the board controller's EEPROM on the rig's I2C bus.
    assert rig.reg_get("ACTIVE_IMAGE") == 2

    # The clock: the date command built from the ds1338's registers, and the system time it set.
    # The board's clock runs in real time from CLOCK, and a loaded host stretches the kernel's
    # start: the date set is any moment of the power-up, not a fixed second.
    dates = rig.stub_calls("date")
    start = calendar.timegm((2026, 12, 5, 12, 27, 30))
    assert len(dates) == 1, dates
    fields = re.fullmatch(r"(\d\d)(\d\d)(\d\d)(\d\d)(\d{4})\.(\d\d)", dates[0][1][0])
    assert fields, dates
    month, day, hour, minute, year, second = map(int, fields.groups())
    assert start <= calendar.timegm((year, month, day, hour, minute, second)) < start + RIG_TIMEOUT
    system = rig_records(rig, "clock")[-1]["system"]
    assert start <= system < start + RIG_TIMEOUT

    # The key files are those the host build writes, and the host build takes them as its own.
    twin_console, _ = power_up(twin)
    assert banner("2.0.0.2") in twin_console
    written = {name: rig.path(f"/user/{name}").read_bytes() for name in KEY_FILES}
    for name in KEY_FILES:
        assert written[name] == twin.path(f"/user/{name}").read_bytes(), name
    rig.engine = "sim"
    again, _ = power_up(rig)
    assert "problem with security keys" not in again and banner("2.0.0.2") in again
    assert {name: rig.path(f"/user/{name}").read_bytes() for name in KEY_FILES} == written


def test_boot_loader_options_come_from_the_environment_partition(tmp_path):
    sw = production_switch(tmp_path / "rig", "rig")
    put(sw, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    sw.env(shell="on", gdb="on")
    child = start(sw)
    # A real busybox shell on the board's UART: its answer proves the console is live.
    child.expect(b"Dropping into shell")
    child.expect(rb"[#$] ")
    child.send(b"echo rig-$((6*7))\r")
    child.expect(b"rig-42")
    # Ctrl-C on the UART is SIGINT for the foreground job: the shell's sleep dies of it long
    # before its time, and the program beneath keeps running and starts the application after.
    child.expect(rb"[#$] ")
    child.send(b"echo started; sleep 60\r")
    child.expect(b"started\r\n")
    # A Ctrl-C typed while the shell is still starting the job can be lost (the shell's line
    # editor reads with signals off): the operator presses it again, well within the minute.
    for _ in range(3):
        time.sleep(1)
        child.sendcontrol("c")
        if child.expect([rb"[#$] ", pexpect.TIMEOUT], timeout=5) == 0:
            break
    else:
        raise AssertionError("Ctrl-C did not end the shell's job")
    child.send(b"echo status-$?\r")
    child.expect(b"status-130")
    answer_shell(child)
    console, status = finish(child)
    assert ("Dropping into shell\n" in console and "Dropping out of shell\n" in console)
    assert "**** GDB mode selected but GDB not available. Please install GDB image ***\n" in console
    assert banner("1.0.0.1") in console and status == 0


def test_stick_install_erases_and_writes_the_kernel_partition_then_skips_it(tmp_path):
    sw = production_switch(tmp_path / "rig", "rig")
    put(sw, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    # Zeros programmed around where the kernel goes: the installer reads each block through the
    # MTD device, erases it and writes it back with the component in place.
    sw.flash_write("kernel", bytes(0x20000))
    image = boot_image(tmp_path)
    insert(sw, tmp_path, **{"TXB5040_Boot.img": image})

    console, _ = power_up(sw)
    assert ("Boot image found on USB.\n" + EXTRACTING + "Installing Boot Loader:      ") in console
    assert "Installing Kernel: " + VERIFIED in console
    assert "Updating install log. File /mnt/usb/TXB5040_Boot.img installed from USB " in console
    assert ended_with_reboot(sw) and "Booting image" not in console
    kernel_at = struct.unpack(">I", image[4:8])[0] + 16
    kernel_len = struct.unpack(">I", image[kernel_at + 4:kernel_at + 8])[0] + 16
    kernel = image[kernel_at:kernel_at + kernel_len]
    assert sw.flash_read("kernel", 0, kernel_len) == kernel
    assert sw.flash_read("kernel", kernel_len, 0x20000 - kernel_len) == bytes(0x20000 - kernel_len)
    assert "Flash Write" not in console
    assert sw.flash_read("uboot", 0, 16) == b"\xb0" * 16
    assert len(log_lines(sw)) == 1

    # The next power-up's version table reads the kernel's header back through the MTD driver;
    # the stick is still in, and every component is found installed already.
    sw.env(diagnostics="rescue")
    child = start(sw)
    child.expect_exact(b"Option? : ")
    child.send(b"v")
    child.expect_exact(b"Option? : ")
    assert "\tKernel image: 5.0.0.1\n" in text(child.before)
    child.send(b"e")
    console, _ = finish(child)
    skip = "Image has same version as existing image. Skipping update...\n"
    assert ("Installing Boot Loader: " + skip + "Installing Kernel: " + VERIFIED + skip
            + "Installing Root Filesystem: " + VERIFIED + skip + "Installing Device Tree: " + VERIFIED + skip
            + "ERROR: No valid image found\nNo valid image found on USB\nBooting image '1'\n") in console
    assert banner("1.0.0.1") in console and len(log_lines(sw)) == 1
    assert sw.flash_read("kernel", 0, kernel_len) == kernel


def test_ctrl_c_on_the_uart_interrupts_a_wait_and_the_boot_goes_on(tmp_path):
    sw = production_switch(tmp_path / "rig", "rig")
    put(sw, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    sw.usb_insert({"TXB5040_replace1_OS.img": sample_image(tmp_path / "r.img", "9.0.0.9")}, mounted=False)
    child = start(sw)
    child.expect(b"this can take up to 10 seconds.\r\n")
    # Interrupts during the stick's mount wait: the program's handler only notes them.
    for _ in range(3):
        child.sendcontrol("c")
        child.expect(rb"\.")
    child.expect(b"USB mount timed out\r\nBooting image '1'\r\n")
    console, status = finish(child)
    assert banner("1.0.0.1") in console and "9.0.0.9" not in console
    assert status == 0 and started_application(sw)


def test_management_port_reaches_the_tftp_server_of_the_test(tmp_path):
    sw = production_switch(tmp_path / "rig", "rig")
    served = tmp_path / "tftp"
    served.mkdir()
    (served / "probe.bin").write_bytes(bytes(range(256)) * 300)
    sw.env(shell="on")
    child = start(sw, env={"IMGMGR_RIG_TFTP": str(served)})
    # Nothing bootable: the rescue menu, left with Exit, then the shell.
    child.expect_exact(b"Option? : ")
    child.send(b"e")
    # The e1000 gets its address from QEMU's DHCP server through the switch's dhclient, then
    # busybox's tftp fetches a file over it.
    child.expect(rb"[#$] ")
    child.send(b"dhclient eth0 && tftp -g -r probe.bin -l /tmp/probe.bin 10.0.2.2 && md5sum /tmp/probe.bin\r")
    child.expect(rb"([0-9a-f]{32})  /tmp/probe.bin")
    assert child.match.group(1).decode() == hashlib.md5((served / "probe.bin").read_bytes()).hexdigest()
    answer_shell(child)
    finish(child)
    assert ("dhclient", ["eth0"]) in sw.stub_calls("dhclient")


def test_management_port_link_follows_the_cable_pulled_from_qemu_monitor(tmp_path):
    sw = production_switch(tmp_path / "rig", "rig")
    sw.env(shell="on")
    socket_path = tmp_path / "monitor.sock"
    child = start(sw, env={"IMGMGR_RIG_MONITOR": str(socket_path)})
    # Nothing bootable: the rescue menu, left with Exit, then the shell.
    child.expect_exact(b"Option? : ")
    child.send(b"e")
    child.expect(rb"[#$] ")
    child.send(b"ifconfig eth0 up\r")
    child.expect(rb"[#$] ")
    assert carrier_once_settled(child, 1) == b"1"
    monitor(socket_path, "set_link mgmt off")
    assert carrier_once_settled(child, 0) == b"0"
    answer_shell(child)
    finish(child)
