"""The rescue menu through real power-ups: its letters and prompt, TFTP downloads from a real
in.tftpd on loopback, the network questions and commands, the MAC address, USB file installs,
and XMODEM-1K with lrzsz's sx on the operator's side and rx on the switch's."""

import os
import re
import termios
import time

import pexpect
import pytest

from bootpath_support import banner, log_lines, started_application, switch  # noqa: F401 (fixture)
from images import KERNEL, PRODUCTION_KEY, form3, imgtool_image, sample_image
from rescue_support import (DOTS, MENU, OPTION, SERVER, TFTP_INTRO, answer, answer_network, console_until_option,
                            enter_menu, finish, have_lrzsz, leave, map_server, serve, text, tftp_server,  # noqa: F401
                            xmodem_send)

VERIFIED = " Image signature verified. "


def shell_commands_since(sw, mark):
    return [r["cmd"] for r in sw.records_since(mark, "shell")]


def sleeps_after(sw, command):
    """The sleeps (in seconds) between each issue of `command` and the next shell command."""
    records, result, counting = sw.transcript(), [], None
    for r in records:
        if r["kind"] == "shell":
            if counting is not None:
                result.append(counting)
            counting = [] if r["cmd"] == command else None
        elif r["kind"] == "sleep" and counting is not None:
            counting.append(r["us"] // 1000000)
    if counting is not None:
        result.append(counting)
    return result


def waiting_settings(child, deadline=60):
    """The console's settings once the switch waits at its prompt for a key. Its raw read turns
    line editing and echo off only after the prompt is out, so a look right after the prompt
    could catch either state."""
    end = time.monotonic() + deadline
    while True:
        settings = termios.tcgetattr(child.child_fd)
        if not settings[3] & termios.ICANON or time.monotonic() > end:
            return settings
        time.sleep(0.02)


def test_menu_letters_prompt_and_exit(switch):
    child = enter_menu(switch)
    assert text(child.before).endswith("Entering Rescue Mode.\n" + MENU + "\n")

    child.send(b"z")
    assert console_until_option(child) == 'z\nunknown option "Z". Please try again\n\n'
    # Ctrl-C at the prompt: the empty key, the flag cleared, the prompt again without the menu.
    child.sendintr()
    assert console_until_option(child) == "\x00\n\n"
    for key in (b"v", b"V"):
        child.send(key)
        shown = console_until_option(child)
        assert shown.startswith(key.decode() + "\nInstalled images versions: \n") and shown.endswith(MENU + "\n")
    # The hidden letters act although the menu does not list them; q leaves each question.
    child.send(b"t")
    answer(child, "IP addr    :", "q")
    assert console_until_option(child) == "q\n" + MENU + "\n"
    for key in (b"T", b"m", b"M"):
        child.send(key)
        child.expect_exact(b"IP addr    :" if key in b"Tt" else b"MAC address (format nn:nn:nn:nn:nn:nn): ")
        child.send(b"q\r")
        assert console_until_option(child) == "q\n" + MENU + "\n"
    child.send(b"u")
    child.expect_exact(b"Choose file number to install (q to quit): ")
    child.send(b"q\r")
    assert console_until_option(child) == "q\n" + MENU + "\n"
    # q for the file name ends the TFTP rescue before the port is configured.
    mark = switch.log_position()
    child.send(b"t")
    answer_network(child)
    answer(child, "Image Filename: ", "q")
    assert console_until_option(child) == "q\n" + MENU + "\n"
    assert shell_commands_since(switch, mark) == []

    # Exit: the start-up goes on; with both slots empty it comes back to the menu, and R reboots.
    child.send(b"e")
    child.expect_exact(b"Booting image '1'")
    child.expect_exact(b"Entering Rescue Mode.")
    child.expect_exact(b"Option? : ")
    mark = switch.log_position()
    child.send(b"r")
    finish(child)
    assert [prog for prog, _ in switch.stub_calls()][-1] == "reboot"
    assert [r["us"] for r in switch.records_since(mark, "sleep")][:2] == [1000000, 1000000]


def test_console_end_leaves_the_menu_as_exit_does(switch):
    child = enter_menu(switch)
    child.send(b"t")
    child.expect_exact(b"IP addr    :")
    mark = switch.log_position()
    child.close(force=True)
    # No spin: the switch finishes its start-up on a console that is gone.
    records = switch.records_since(mark)
    assert not [r for r in records if r["kind"] == "shell" and r["cmd"].startswith("ifconfig")]


def test_tftp_download_installs_then_boots_from_slot_1(switch, tftp_server, tmp_path):
    directory, port = tftp_server
    image = sample_image(tmp_path / "app.img", "2.0.0.2")
    serve(directory, "app-2.0.img", image)
    map_server(switch, port)

    child = switch.boot(timescale="0", timeout=120)
    child.expect_exact(b"Option? : ")
    assert "Failed to open Application image 2.\nEntering Rescue Mode.\n" + MENU in text(child.before)
    mark = switch.log_position()
    child.send(b"T")
    answer_network(child, gateway="10.0.0.1")
    answer(child, "Image Filename: ", "app-2.0.img")
    answer(child, "Install image as image 1 or 2 (hit return to just boot image): ", "1")
    shown = text(child.before)
    shown += console_until_option(child)
    assert (f"\tNetmask    : 255.255.255.0\n\tGateway    : 10.0.0.1\n{DOTS}"
            f"Installing image app-2.0.img from TFTP server {SERVER}\n") in shown
    assert "Attempt" not in shown and "Mgmt link" not in shown
    assert VERIFIED in shown and "Image1 updated succeeded\n" in shown
    assert f"Updating install log. File app-2.0.img installed from {SERVER} at 12:" in shown
    assert shown.endswith(MENU + "\n")
    assert shell_commands_since(switch, mark) == [
        "ifconfig eth0 10.0.0.5\n", "ifconfig eth0 down\n", "ifconfig eth0 netmask 255.255.255.0\n",
        "ifconfig eth0 up\n", "route add default gw 10.0.0.1\n",
        f"tftp -g -r app-2.0.img -l /tmp/image {SERVER}\n"]
    assert switch.path("/user/images/image1").read_bytes() == image
    assert switch.reg_get("BOOT_SLOT") == 1
    lines = log_lines(switch)
    assert len(lines) == 1 and lines[0].startswith(f"File app-2.0.img installed from {SERVER} at ")

    child.send(b"E")
    finish(child)
    out, _ = switch.boot_to_end()
    assert "Booting image '1'" in text(out) and banner("2.0.0.2") in text(out)
    assert started_application(switch)


def test_tftp_questions_unplugged_port_then_missing_file(switch, tftp_server):
    directory, port = tftp_server
    map_server(switch, port)
    switch.run("net", switch.dir, "cable=unplugged")
    child = switch.boot(timescale="0", timeout=120)
    child.expect_exact(b"Option? : ")
    mark = switch.log_position()
    child.send(b"t")
    child.expect_exact(TFTP_INTRO.replace("\n", "\r\n").encode())
    for line, reply in [("", "Invalid IP address. Try again please\n"),
                        ("0.1.2.3", "Invalid IP address 0.1.2.3. Try again please\n"),
                        ("240.0.0.1", "Invalid IP address 240.0.0.1. Try again please\n"),
                        ("not.an.address", "Invalid IP address. Try again please\n")]:
        answer(child, "IP addr    :", line)
        child.expect_exact(reply.replace("\n", "\r\n").encode())
    answer(child, "IP addr    :", "10.0.0.5")
    answer(child, "Netmask    :", "255.0.255.0")
    answer(child, "Gateway    :", "255.255.255.255")
    child.expect_exact(b"Invalid IP address 255.255.255.255. Try again please\r\n")
    answer(child, "Gateway    :", "")
    answer(child, "Server addr:", "0.0.0.0")
    child.expect_exact(b"Invalid IP address 0.0.0.0. Try again please\r\n")
    answer(child, "Server addr:", SERVER)
    for short in ("a", "Q"):
        answer(child, "Image Filename: ", short)
        child.expect_exact(b"Invalid filename. Try again please\r\n")
    answer(child, "Image Filename: ", "missing.img")
    shown = console_until_option(child)
    # Through the pulled cable the server never answers.
    attempts = "".join(f"Installing image missing.img from TFTP server {SERVER}\n"
                       "tftp: timeout\n"
                       f"Attempt {n}/3 of tftp timed out\n" for n in (1, 2, 3))
    assert (f"missing.img\n\tNetmask    : 255.0.255.0\n{DOTS}Mgmt link not available. Quitting.\n") in shown
    assert "Gateway    : " not in shown.split("missing.img\n", 1)[1]
    assert attempts in shown and shown.endswith("Tftp download failed. Aborting\n" + MENU + "\n")
    command = f"tftp -g -r missing.img -l /tmp/image {SERVER}\n"
    commands = shell_commands_since(switch, mark)
    assert commands == ["ifconfig eth0 10.0.0.5\n", "ifconfig eth0 down\n", "ifconfig eth0 netmask 255.0.255.0\n",
                        "ifconfig eth0 up\n"] + [command] * 3
    assert sleeps_after(switch, command) == [[3], [3], [3]]
    # The 5-second wait after the address commands, then the 20 dots and one more second.
    assert sleeps_after(switch, "ifconfig eth0 up\n") == [[5] + [1] * 21]
    assert not switch.path("/tmp/image").exists()

    # The cable back in: the real server's answer, through busybox tftp, between the attempts.
    switch.run("net", switch.dir, "cable=plugged")
    child.send(b"t")
    answer_network(child)
    answer(child, "Image Filename: ", "missing.img")
    shown = console_until_option(child)
    attempts = "".join(f"Installing image missing.img from TFTP server {SERVER}\n"
                       "tftp: server error: (1) File not found\n"
                       f"Attempt {n}/3 of tftp timed out\n" for n in (1, 2, 3))
    assert "Mgmt link" not in shown
    assert attempts in shown and shown.endswith("Tftp download failed. Aborting\n" + MENU + "\n")
    assert not switch.path("/tmp/image").exists()
    leave(child)


def test_failed_download_after_a_good_one_installs_nothing(switch, tftp_server, tmp_path):
    """busybox tftp leaves a local file alone when the server refuses: the image of the earlier
    download must not be installed again under the failed one's name."""
    directory, port = tftp_server
    image = sample_image(tmp_path / "app.img", "2.0.0.2")
    serve(directory, "app-2.0.img", image)
    map_server(switch, port)
    child = enter_menu(switch)
    child.send(b"t")
    answer_network(child)
    answer(child, "Image Filename: ", "app-2.0.img")
    answer(child, "Install image as image 1 or 2 (hit return to just boot image): ", "1")
    console_until_option(child)
    assert len(log_lines(switch)) == 1

    child.send(b"t")
    answer_network(child)
    answer(child, "Image Filename: ", "missing.img")
    # The old file installed again would ask where its application goes.
    found = child.expect_exact([b"Option? : ", b"Install image as image 1 or 2"])
    shown = text(child.before)
    assert found == 0, shown
    attempts = "".join(f"Installing image missing.img from TFTP server {SERVER}\n"
                       "tftp: server error: (1) File not found\n"
                       f"Attempt {n}/3 of tftp timed out\n" for n in (1, 2, 3))
    assert shown.endswith(attempts + "Tftp download failed. Aborting\n" + MENU + "\n")
    assert "Extracting" not in shown
    assert len(log_lines(switch)) == 1 and not switch.path("/tmp/image").exists()
    leave(child)


def test_ctrl_c_during_a_transfer_installs_nothing(switch, tftp_server, tmp_path):
    """The operator's Ctrl-C ends tftp, not the image manager: the part already received (here
    a whole signed kernel, then the start of an application) is thrown away, not installed."""
    directory, port = tftp_server
    kernel = form3(KERNEL, b"K" * 300, sign_with=PRODUCTION_KEY)
    image = kernel + sample_image(tmp_path / "app.img", "2.0.0.2")
    sent = image[:-(-len(kernel) // 512) * 512]
    assert len(kernel) <= len(sent) < len(image)
    # in.tftpd reads the file a block at a time: from a pipe that holds only `sent`, it sends
    # those blocks and then waits for more, with the transfer still open.
    fifo = directory / "slow.img"
    os.mkfifo(fifo, 0o644)
    writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    try:
        os.write(writer, sent)
        map_server(switch, port)
        kernel_before = switch.flash_read("kernel", 0, 4096)
        child = enter_menu(switch)
        child.send(b"t")
        answer_network(child)
        answer(child, "Image Filename: ", "slow.img")
        partial = switch.path("/tmp/image")
        end = time.monotonic() + 60
        while not (partial.exists() and partial.stat().st_size == len(sent)):
            assert time.monotonic() < end, "the first blocks never arrived"
            time.sleep(0.02)
        child.sendintr()
        found = child.expect_exact([b"Option? : ", b"Install image as image 1 or 2"])
        shown = text(child.before)
        assert found == 0, shown
        assert shown.count("Installing image slow.img from TFTP server") == 1
        assert "Attempt" not in shown and "Extracting" not in shown and shown.endswith(MENU + "\n")
        assert not partial.exists()
        assert switch.flash_read("kernel", 0, 4096) == kernel_before and log_lines(switch) == []
        # The menu goes on as before.
        child.send(b"v")
        assert "\tKernel image: 255.255.255.255\n" in console_until_option(child)
        leave(child)
    finally:
        os.close(writer)


@pytest.mark.parametrize("name", ["x;reboot", "$(rm -rf user)", "it's `id` & more", "a b\\c\"d"])
def test_tftp_file_name_reaches_the_server_as_one_name(switch, tftp_server, name):
    directory, port = tftp_server
    payload = b"served under the literal name " + name.encode()
    serve(directory, name, payload)
    map_server(switch, port)
    switch.path("/user/keep").write_text("still here")
    child = enter_menu(switch)
    mark = switch.log_position()
    child.send(b"t")
    answer_network(child)
    answer(child, "Image Filename: ", name)
    shown = console_until_option(child)
    assert f"Installing image {name} from TFTP server {SERVER}\n" in shown and "Attempt" not in shown
    assert switch.path("/tmp/image").read_bytes() == payload
    assert [args for _, args in switch.stub_calls("tftp")][-1] == ["-g", "-r", name, "-l", "/tmp/image", SERVER]
    progs = [r["prog"] for r in switch.records_since(mark, "stub")]
    assert progs == ["ifconfig"] * 4 + ["tftp"]
    assert switch.path("/user/keep").read_text() == "still here"
    leave(child)


def test_dhcp_offered_at_start_up_for_the_debugger(switch):
    switch.reg_set("BOOT_SLOT", 1)
    child = enter_menu(switch, gdbserver="on")
    child.send(b"e")
    child.expect_exact(b"Confirm: Use DHCP for network configuration? y/N: ")
    mark = switch.log_position()
    child.send(b"y\r")
    child.expect_exact(b"Booting image '1'")
    assert shell_commands_since(switch, mark)[0] == "dhclient -1 eth0"
    assert [r["us"] for r in switch.records_since(mark, "sleep")][0] == 3000000
    assert "Mgmt link" not in text(child.before)
    child.close(force=True)


def test_dhcp_declined_with_an_empty_line_and_no_netmask(switch):
    """An empty line at the DHCP question is no: the address questions follow. Empty netmask and
    gateway answers leave them out: the address command alone, then the usual waits."""
    switch.reg_set("BOOT_SLOT", 1)
    child = enter_menu(switch, gdbserver="on")
    child.send(b"e")
    mark = switch.log_position()
    answer(child, "Confirm: Use DHCP for network configuration? y/N: ", "")
    child.expect_exact(b"IP addr    :")
    assert text(child.before) == "\n\n"
    child.send(b"10.0.0.5\r")
    answer(child, "Netmask    :", "")
    answer(child, "Gateway    :", "")
    child.expect_exact(b"Booting image '1'")
    assert text(child.before) == "\n" + DOTS
    assert shell_commands_since(switch, mark) == ["ifconfig eth0 10.0.0.5\n"]
    assert sleeps_after(switch, "ifconfig eth0 10.0.0.5\n") == [[5] + [1] * 21]
    assert not [prog for prog, _ in switch.stub_calls() if prog in ("dhclient", "route")]
    child.close(force=True)


def test_no_dhcp_question_without_dhclient(switch):
    switch.path("/bin/dhclient").unlink()
    child = enter_menu(switch, gdbserver="on")
    child.send(b"e")
    child.expect_exact(b"IP addr    :")
    assert b"DHCP" not in child.before
    child.send(b"q\r")
    child.expect_exact(b"Booting image '1'")
    child.close(force=True)


def test_mac_address_accepts_only_six_hex_groups(switch):
    child = enter_menu(switch)
    for line in ["aa-bb-cc-dd-ee-ff", "1:2:3:4:5:6;halt", "1:2:3:4:5", "123:2:3:4:5:6", "g1:2:3:4:5:6",
                 "1:2:3:4:5:6:", ""]:
        child.send(b"m")
        answer(child, "MAC address (format nn:nn:nn:nn:nn:nn): ", line)
        child.expect_exact(b"Invalid MAC address. Try again please\r\n")
        child.expect_exact(b"MAC address (format nn:nn:nn:nn:nn:nn): ")
        child.send(b"q\r")
        child.expect_exact(b"Option? : ")
    for line in ["0A:1b:2C:3d:4E:5f", "1:2:3:4:5:6"]:
        child.send(b"M")
        answer(child, "MAC address (format nn:nn:nn:nn:nn:nn): ", line)
        child.expect_exact(b"Option? : ")
    leave(child)
    assert [args for _, args in switch.stub_calls("ifconfig")] == [
        ["eth0", "hw", "ether", "0A:1b:2C:3d:4E:5f"], ["eth0", "hw", "ether", "1:2:3:4:5:6"]]
    assert [c for c in switch.shell_commands() if c.startswith("ifconfig")] == [
        "ifconfig eth0 hw ether 0A:1b:2C:3d:4E:5f\n", "ifconfig eth0 hw ether 1:2:3:4:5:6\n"]


def test_usb_file_install_lists_files_and_installs_the_chosen_one(switch, tmp_path):
    first = sample_image(tmp_path / "a.img", "1.0.0.1")
    second = sample_image(tmp_path / "b.img", "3.0.0.3")
    switch.usb_insert({"a.img": first, "b.img": second})
    (switch.usb / "subdir").mkdir()
    listing_order = [n for n in __import__("os").listdir(switch.usb) if n != "subdir"]
    child = enter_menu(switch)
    for choice in ("0", "3", "q"):
        child.send(b"u")
        answer(child, "Choose file number to install (q to quit): ", choice)
        assert console_until_option(child) == choice + "\n" + MENU + "\n"
    child.send(b"U")
    child.expect_exact(b"Choose file number to install (q to quit): ")
    listing = text(child.before)
    assert listing == "U\n" + "".join(f"\t{i}: {n}\n" for i, n in enumerate(listing_order, 1))
    child.send(b"x\r")
    child.expect_exact(b"Invalid file number x. Try again pleas\r\n")
    child.send(b"2\r")
    answer(child, "Install image as image 1 or 2 (hit return to just boot image): ", "2")
    chosen = listing_order[1]
    assert text(child.before).startswith(f"2\nInstalling {chosen}\n")
    shown = console_until_option(child)
    assert "Image2 updated succeeded\n" in shown
    assert f"Updating install log. File /mnt/usb/{chosen} installed from USB at " in shown
    data = {"a.img": first, "b.img": second}[chosen]
    assert switch.path("/user/images/image2").read_bytes() == data
    assert log_lines(switch)[0].startswith(f"File /mnt/usb/{chosen} installed from USB at ")
    leave(child)


def usb_listing(child):
    """Opens the USB file list; the names listed, with their numbers."""
    child.send(b"u")
    child.expect_exact(b"Choose file number to install (q to quit): ")
    return {name: number for number, name in re.findall(r"\t(\d+): ([^\n]*)\n", text(child.before))}


def choose_to_menu(child, line):
    """Answers the file number and returns the console text up to the menu's prompt; an
    install question on the way, or no prompt at all, fails."""
    child.send(line.encode() + b"\r")
    found = child.expect_exact([b"Option? : ", b"Install image as image 1 or 2"], timeout=30)
    shown = text(child.before)
    assert found == 0, shown
    return shown


def test_usb_file_install_refuses_entries_that_are_not_files(switch, tmp_path):
    """A FIFO, a link to /dev/zero and a link to a directory are listed like files, but choosing
    one is refused before anything opens it: reading the first two would never end."""
    switch.usb_insert({"a.img": sample_image(tmp_path / "a.img", "1.0.0.1")})
    os.mkfifo(switch.usb / "pipe")
    os.symlink("/dev/zero", switch.usb / "zero")
    (switch.usb / "sub").mkdir()
    os.symlink("sub", switch.usb / "sublink")
    child = enter_menu(switch)
    try:
        for name in ("pipe", "zero", "sublink"):
            listed = usb_listing(child)
            assert sorted(listed) == ["a.img", "pipe", "sublink", "zero"]
            shown = choose_to_menu(child, listed[name])
            assert shown == f"{listed[name]}\nNot a regular file: {name}\n" + MENU + "\n"
        leave(child)
    finally:
        child.close(force=True)
    assert log_lines(switch) == [] and not switch.path("/user/images/image1").exists()


def test_usb_file_number_out_of_range_lists_no_file(switch, tmp_path):
    """A number past what an int holds is no entry at all: it never wraps round to the first
    file."""
    switch.usb_insert({"a.img": sample_image(tmp_path / "a.img", "1.0.0.1")})
    child = enter_menu(switch)
    for line in ("4294967297", " +4294967297", "-4294967295", "99999999999999999999999", "2147483648"):
        assert usb_listing(child) == {"a.img": "1"}
        assert choose_to_menu(child, line) == line + "\n" + MENU + "\n"
    assert usb_listing(child) == {"a.img": "1"}
    assert choose_to_menu(child, "q") == "q\n" + MENU + "\n"
    leave(child)
    assert log_lines(switch) == [] and not switch.path("/user/images/image1").exists()


XMODEM_BEGIN = ("Running xmodem rescue.....\n"
                "       Change the baud rate to 115200 bps and hit the <ENTER> key\n"
                "       before initiating the download.\n")
REMINDER = b"\r\n    ... Waiting for the <Enter> key to be hit before the download can start...\r"
END_REMINDER = b"\r\n    ... Waiting for the <ENTER> key to be hit...\r"
XMODEM_END = "       Change the baud rate back to 9600 bps, hit the <ENTER> key"


def test_xmodem_installs_a_boot_loader_and_application(switch, tmp_path):
    uboot = imgtool_image(tmp_path / "uboot.img", b"U" * 70000, type_name="uboot", version="1.2.3.4")
    app = sample_image(tmp_path / "app.img", "4.0.0.4")
    image = tmp_path / "both.img"
    image.write_bytes(uboot + app)
    child = enter_menu(switch, timescale="0.05")
    before = waiting_settings(child)
    child.send(b"x")
    # The begin lines go out before the port's queues are flushed, which on a pseudo-terminal
    # can take them away unread: wait for the reminder that follows.
    child.expect_exact(REMINDER)
    started = time.monotonic()
    # The operator's terminal leaves its transfer window when the switch asks for the speed
    # change back; the received file is checked below, byte for byte.
    xmodem_send(child, image, first=b"\r", receiver_done=XMODEM_END.encode())
    child.expect_exact(END_REMINDER)
    rate = image.stat().st_size / (time.monotonic() - started)
    print(f"XMODEM-1K over the pseudo-terminal: {image.stat().st_size} bytes at {rate:.0f} bytes/s")
    child.send(b"\r")
    answer(child, "Install image as image 1 or 2 (hit return to just boot image): ", "1")
    shown = console_until_option(child)
    assert "Image1 updated succeeded\n" in shown
    assert "Updating install log. File image installed from xmodem at " in shown
    assert waiting_settings(child) == before
    received = switch.path("/tmp/image").read_bytes()
    assert received[:len(image.read_bytes())] == image.read_bytes()
    assert switch.path("/user/images/image1").read_bytes() == app
    assert switch.flash_read("uboot", 0, len(uboot)) != b"\xff" * len(uboot)
    assert log_lines(switch)[0].startswith("File image installed from xmodem at ")
    assert "/usr/bin/rx /tmp/image" in switch.shell_commands()
    child.send(b"E")
    finish(child)
    # The next power-up, without the rescue request, boots what arrived over the line.
    switch.run("env", switch.dir, "--erase")
    out, _ = switch.boot_to_end()
    assert "Booting image '1'" in text(out) and banner("4.0.0.4") in text(out)


@pytest.mark.skipif(not have_lrzsz(), reason="lrzsz is not installed")
@pytest.mark.parametrize("left_over", [False, True])
def test_xmodem_reminder_then_a_cancelled_transfer_returns_quietly(switch, left_over):
    """Also when an earlier download left /tmp/image behind: only what rx writes is installed."""
    if left_over:
        switch.env(diagnostics="rescue")
        child = switch.boot(timescale="0.05", timeout=120, steps="mkdir:/tmp/image")
        child.expect_exact(b"Option? : ")
    else:
        child = enter_menu(switch, timescale="0.05")
    before = waiting_settings(child)
    child.send(b"X")
    child.expect_exact(REMINDER)
    child.send(b"abc\n")  # anything but a carriage return is dropped
    child.expect_exact(REMINDER)
    child.send(b"\r")
    child.expect_exact(b"C")  # rx asks for CRC blocks
    child.send(b"\x18" * 8)
    child.expect_exact(END_REMINDER)
    child.send(b"\r")
    shown = console_until_option(child)
    assert shown.endswith(MENU + "\n") and "Install" not in shown and "Extracting" not in shown
    assert not switch.path("/tmp/image").exists()
    assert waiting_settings(child) == before
    leave(child)


def test_serial_port_that_cannot_be_opened_returns_to_the_menu(switch):
    # No terminal on standard input: /dev/ttyS0 cannot be opened.
    switch.env(diagnostics="rescue")
    import subprocess
    env = switch.boot_environment()
    env["IMGMGR_SIM_DIR"] = str(switch.dir)
    command = [env["IMGMGR_EMULATOR"]] if env.get("IMGMGR_EMULATOR") else []
    result = subprocess.run(command + [env["IMGMGR_BIN"]], input=b"xe", capture_output=True, env=env, timeout=60)
    assert result.returncode == 0
    out = result.stdout.decode("latin-1")
    assert "Running xmodem rescue.....\n" + MENU in out
    assert "Can't open serial port!: " in result.stderr.decode("latin-1")
    assert "Change the baud rate" not in out
    assert "/usr/bin/rx /tmp/image" not in switch.shell_commands()


def test_questions_take_long_lines_control_characters_and_ctrl_c(switch):
    """Lines longer than the answer buffer, control characters and escape sequences are
    refused as answers; Ctrl-C leaves a question; nothing is configured or run meanwhile."""
    child = enter_menu(switch)
    mark = switch.log_position()
    child.send(b"T")
    child.expect_exact(b"IP addr    :")
    for line in (b"9" * 300, b"\x01\x02\x05\x0b", b"\x1b[A\x1b[Dabc", b"10.0.0.5; reboot"):
        child.send(line + b"\r")
        child.expect_exact(b"Invalid IP address. Try again please\r\nIP addr    :")
    # Ctrl-C while a line is typed: the line is thrown away once it is finished.
    child.sendintr()
    child.send(b"\r")
    child.expect_exact(b"Option? : ")
    child.send(b"M")
    for line in (b"a" * 200, b"\x1b[3~00:11:22:33:44", b"00:11:22\x07:33:44"):
        child.expect_exact(b"MAC address (format nn:nn:nn:nn:nn:nn): ")
        child.send(line + b"\r")
        child.expect_exact(b"Invalid MAC address. Try again please\r\n")
    child.expect_exact(b"MAC address (format nn:nn:nn:nn:nn:nn): ")
    # Ctrl-C while a line is typed: the line is thrown away once it is finished.
    child.sendintr()
    child.send(b"\r")
    child.expect_exact(b"Option? : ")
    assert [r["cmd"] for r in switch.records_since(mark, "shell")] == []
    leave(child)
