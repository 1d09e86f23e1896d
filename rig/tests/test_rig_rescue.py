"""The rescue menu on the board rig: a TFTP download from QEMU's server over the e1000 with the
program's own link check (cable pulled and put back from QEMU's monitor), and an XMODEM-1K
download over the board's UART switched to 115200 bit/s and back."""

import time

import pexpect

from bootpath_support import banner, started_application
from images import imgtool_image, sample_image
from rescue_support import DOTS, MENU, TFTP_INTRO, console_until_option, text, xmodem_send
from test_rescue_menu import END_REMINDER, REMINDER, XMODEM_BEGIN, XMODEM_END, log_lines
from test_rig_power_up import monitor, power_up, production_switch, put, start

# QEMU's user-mode network: the board's address, and the host side with its TFTP server.
BOARD = "10.0.2.15"
QEMU_HOST = "10.0.2.2"
INSTALL_AS = "Install image as image 1 or 2 (hit return to just boot image): "


def type_answer(child, prompt, line):
    """Answers a question (after its prompt, unless prompt is None) as an operator types, a key
    at a time. The switch reads the console a key at a time and gives the line its usual
    settings between keys, so on a real UART a key that arrives in that moment is echoed by the
    kernel too: a pasted answer shows up garbled."""
    if prompt is not None:
        child.expect_exact(prompt.encode())
    for key in line.encode():
        time.sleep(0.1)
        child.send(bytes([key]))
        child.expect_exact(bytes([key]))
    time.sleep(0.1)
    child.send(b"\r")


def ask_tftp(child, name):
    child.send(b"t")
    child.expect_exact(TFTP_INTRO.replace("\n", "\r\n").encode())
    for prompt, line in [("IP addr    :", BOARD), ("Netmask    :", "255.255.255.0"), ("Gateway    :", QEMU_HOST),
                         ("Server addr:", QEMU_HOST), ("Image Filename: ", name)]:
        type_answer(child, prompt, line)


def test_tftp_download_from_qemu_follows_the_link_then_installs_and_boots(tmp_path):
    sw = production_switch(tmp_path / "rig", "rig")
    served = tmp_path / "tftp"
    served.mkdir()
    image = sample_image(served / "app-2.0.img", "2.0.0.2")
    socket_path = tmp_path / "monitor.sock"
    child = start(sw, env={"IMGMGR_RIG_TFTP": str(served), "IMGMGR_RIG_MONITOR": str(socket_path)})
    child.expect_exact(b"Option? : ")
    assert "Failed to open Application image 2.\nEntering Rescue Mode.\n" + MENU in text(child.before)

    # The cable pulled: the e1000 comes up without a carrier and the program's link check
    # (interface flags and the driver's link state) says so; the attempts then find no server.
    assert "Error" not in monitor(socket_path, "set_link mgmt off")
    ask_tftp(child, "app-2.0.img")
    shown = console_until_option(child)
    # After the file name's echo, its newline.
    assert shown.startswith(f"\n\tNetmask    : 255.255.255.0\n\tGateway    : {QEMU_HOST}\n{DOTS}"
                            "Mgmt link not available. Quitting.\n")
    # busybox tftp on the board hears nothing back through the pulled cable.
    assert "".join(f"Installing image app-2.0.img from TFTP server {QEMU_HOST}\ntftp: timeout\n"
                   f"Attempt {n}/3 of tftp timed out\n" for n in (1, 2, 3)) in shown
    assert shown.endswith("Tftp download failed. Aborting\n" + MENU + "\n")
    assert not sw.path("/user/images/image1").exists()

    # The cable back: the same answers now fetch the image from QEMU's server.
    monitor(socket_path, "set_link mgmt on")
    ask_tftp(child, "app-2.0.img")
    child.expect_exact(INSTALL_AS.encode())
    shown = text(child.before)
    type_answer(child, None, "1")
    shown += console_until_option(child)
    assert f"{DOTS}Installing image app-2.0.img from TFTP server {QEMU_HOST}\n" in shown
    assert "Mgmt link" not in shown and "Attempt" not in shown
    assert "Image1 updated succeeded\n" in shown
    assert f"Updating install log. File app-2.0.img installed from {QEMU_HOST} at " in shown
    child.send(b"r")
    child.expect(pexpect.EOF)
    child.close()
    assert sw.path("/user/images/image1").read_bytes() == image
    assert sw.reg_get("BOOT_SLOT") == 1
    assert log_lines(sw)[0].startswith(f"File app-2.0.img installed from {QEMU_HOST} at ")

    console, status = power_up(sw)
    assert "Booting image '1'\n" in console and banner("2.0.0.2") in console
    assert status == 0 and started_application(sw)


def line_settings(sw):
    """The UART's settings as the board programmed them, each speed as the standard rate it
    stands for (a divisor of the UART's clock is within a fraction of a per cent of it)."""
    def nominal(speed):
        return next((rate for rate in (9600, 115200) if speed and abs(speed - rate) <= rate // 50), speed)
    return [(nominal(r.get("speed")), r["data"], r["parity"], r["stop"]) for r in sw.records("uart")]


def test_xmodem_download_at_115200_on_the_uart_then_the_line_is_restored(tmp_path):
    loader = b"U" * 70000
    uboot = imgtool_image(tmp_path / "uboot.img", loader, type_name="uboot", version="1.2.3.4")
    app = sample_image(tmp_path / "app.img", "4.0.0.4")
    image = tmp_path / "both.img"
    image.write_bytes(uboot + app)
    sw = production_switch(tmp_path / "rig", "rig")
    put(sw, 1, sample_image(tmp_path / "v1.img", "1.0.0.1"))
    sw.env(diagnostics="rescue", shell="on")
    child = start(sw)
    child.expect_exact(b"Option? : ")

    child.send(b"x")
    child.expect_exact(REMINDER)
    assert XMODEM_BEGIN in text(child.before)
    started = time.monotonic()
    # busybox rx on the board's UART, lrzsz sx on this side of QEMU's serial line.
    xmodem_send(child, image, first=b"\r", receiver_done=XMODEM_END.encode())
    child.expect_exact(END_REMINDER)
    elapsed = time.monotonic() - started
    print(f"XMODEM-1K through the rig's UART: {image.stat().st_size} bytes in {elapsed:.1f} s")
    child.send(b"\r")
    type_answer(child, INSTALL_AS, "1")
    shown = console_until_option(child)
    assert "Image1 updated succeeded\n" in shown
    assert "Updating install log. File image installed from xmodem at " in shown

    # Out of the menu the boot goes on with what arrived; the shell it drops into reads the
    # board's line as the download found it.
    child.send(b"e")
    child.expect_exact(b"Dropping into shell")
    child.expect(rb"[#$] ")
    child.send(b"stty -a\r")
    child.expect(rb"[#$] ")
    settings = text(child.before)
    assert "speed 9600 baud" in settings
    for flag in ("icrnl", "opost", "onlcr", "isig", "icanon", "echo", "echoe"):
        assert f" {flag} " in f" {' '.join(settings.split())} ", (flag, settings)
    child.send(b"exit\r")
    child.expect(pexpect.EOF)
    child.close()
    console = text(child.logfile_read.getvalue())
    assert banner("4.0.0.4") in console and started_application(sw)
    assert sw.path("/user/images/image1").read_bytes() == app
    # The boot loader went into its partition through the MTD driver.
    assert sw.flash_read("uboot", 0, len(loader)) == loader

    # What the board's 8250 driver programmed into the UART: the console's 9600 bit/s, 115200
    # for the download, 9600 again, all 8 data bits, no parity, one stop bit.
    # Before the console's first 9600 bit/s the records are the driver probing the chip.
    settings = line_settings(sw)
    line = settings[settings.index((9600, 8, "N", 1)):]
    assert set(line) == {(9600, 8, "N", 1), (115200, 8, "N", 1)}, settings
    changes = [s[0] for i, s in enumerate(line) if i == 0 or s != line[i - 1]]
    assert changes == [9600, 115200, 9600], settings
