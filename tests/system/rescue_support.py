"""What the rescue-menu tests share: a switch that enters the menu, a real TFTP server on loopback,
an XMODEM-1K sender (lrzsz sx) on the operator's side of the console, and the menu's texts."""

import os
import pathlib
import select
import shutil
import socket
import subprocess
import time

import pexpect
import pytest

from bootpath_support import text

MENU = ("Please select one of the following options:\n"
        "\tT) Configure networking and tftp download an image\n"
        "\tX) Use xmodem 1K to serial download an image\n"
        "\tP) Physical presence (low security mode)\n"
        "\tR) Reboot\n"
        "\tE) Exit\n")
OPTION = "\nOption? : "
TFTP_INTRO = "Performing TFTP rescue. Please answer the following questions (enter 'q' to quit):\n"
DOTS = "Configuring management port" + "." * 23 + "\n"
# The address the operator types for the TFTP server; the switch directory maps it to loopback.
SERVER = "192.0.2.10"
IN_TFTPD = "/usr/sbin/in.tftpd"
# About the rate of a 115200 bit/s line: rx flushes its input before each block, so an
# unpaced sender on a pseudo-terminal races it.
LINE_RATE = 11520


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def udp_port_taken(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
        return False


@pytest.fixture
def tftp_server(tmp_path):
    """in.tftpd on a free 127.0.0.1 port serving tmp_path/tftp; yields (directory, port)."""
    if not os.path.exists(IN_TFTPD):
        pytest.skip("tftpd-hpa is not installed")
    root = tmp_path / "tftp"
    root.mkdir()
    os.chmod(root, 0o755)
    os.chmod(tmp_path, 0o755)
    port = free_udp_port()
    args = [IN_TFTPD, "-L", "-a", f"127.0.0.1:{port}", "-s", str(root)]
    if os.geteuid() == 0:
        args += ["-u", "nobody"]
    server = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # Ready once it holds its port, however long a loaded machine takes to start it.
    end = time.monotonic() + 60
    while server.poll() is None and not udp_port_taken(port) and time.monotonic() < end:
        time.sleep(0.01)
    if server.poll() is not None or not udp_port_taken(port):
        server.kill()
        pytest.fail(f"in.tftpd did not start: {server.stderr.read().decode()}")
    yield root, port
    server.terminate()
    server.wait(timeout=10)


def serve(directory, name, data):
    """Puts a file on the TFTP server under its literal name (slashes make directories)."""
    path = directory / name
    path.parent.mkdir(parents=True, exist_ok=True)
    for parent in [path.parent, *path.parent.parents]:
        if parent == directory:
            break
        os.chmod(parent, 0o755)
    path.write_bytes(data)
    os.chmod(path, 0o644)
    return path


def map_server(sw, port, address=SERVER):
    with open(sw.dir / "tftp-servers", "a") as table:
        table.write(f"{address} 127.0.0.1 {port}\n")


def enter_menu(sw, timescale="0", env=None, **boot_env):
    """Powers up with the rescue request and waits for the first option prompt."""
    sw.env(diagnostics="rescue", **boot_env)
    child = sw.boot(timescale=timescale, timeout=120, env=env)
    child.expect_exact(b"Option? : ")
    return child


def choose(child, key):
    child.send(key)


def answer(child, prompt, line):
    child.expect_exact(prompt.encode())
    child.send(line.encode("latin-1") + b"\r")


def answer_network(child, address="10.0.0.5", netmask="255.255.255.0", gateway="", server=SERVER):
    answer(child, "IP addr    :", address)
    answer(child, "Netmask    :", netmask)
    answer(child, "Gateway    :", gateway)
    answer(child, "Server addr:", server)


def console_until_option(child):
    """The console text up to the next option prompt."""
    child.expect_exact(b"Option? : ")
    return text(child.before)


def finish(child):
    child.expect(pexpect.EOF)
    child.close()
    return text(child.before)


def xmodem_send(child, path, deadline=120, first=b"", receiver_done=None):
    """Runs lrzsz's sx -k on the operator's side of the console, paced at the line rate; the
    switch's rx sits on the other side. Returns sx's exit status and what the switch sent.
    With `receiver_done` (a text the switch prints once its receiver has ended), the operator's
    side stops there, as a terminal whose transfer window is closed: whatever sx still sends
    (a repeated end of transmission) no longer reaches the switch, and the status is None."""
    sx = subprocess.Popen(["sx", "-k", "-q", str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    master = child.child_fd
    end = time.monotonic() + deadline
    # What pexpect read past its last match (rx's first request, say) is the sender's too.
    seen = child.buffer
    child.buffer = b""
    ended = False
    try:
        if seen:
            sx.stdin.write(seen)
            sx.stdin.flush()
        # The key that starts the switch's receiver goes out once the sender is listening.
        if first:
            os.write(master, first)
        while sx.poll() is None and time.monotonic() < end:
            ready, _, _ = select.select([master, sx.stdout], [], [], 0.2)
            if master in ready:
                data = os.read(master, 4096)
                seen += data
                if receiver_done is not None and receiver_done in seen:
                    child.buffer = seen[seen.index(receiver_done):]
                    return None, seen
                sx.stdin.write(data)
                sx.stdin.flush()
            if sx.stdout in ready:
                data = os.read(sx.stdout.fileno(), 1030)
                if not data:
                    break
                if receiver_done is not None and ended:
                    continue
                # A serial line is never instant, and rx clears its input right after each
                # acknowledgement: an answer that came back at once could land before that.
                time.sleep(0.005)
                os.write(master, data)
                time.sleep(len(data) / LINE_RATE)
                # One end of transmission is what the operator's side sends; sx repeats it only
                # when it missed the receiver's acknowledgement in this relay.
                ended = data == b"\x04"
        return sx.wait(timeout=10), seen
    finally:
        if sx.poll() is None:
            sx.kill()
            sx.wait()


def have_lrzsz():
    return shutil.which("sx") is not None and pathlib.Path("/usr/bin/rx").exists()


def leave(child):
    """Exit; when the start-up comes back to the menu (nothing bootable), Reboot. The console text."""
    child.send(b"e")
    if child.expect_exact([b"Option? : ", pexpect.EOF]) == 0:
        child.send(b"r")
        child.expect(pexpect.EOF)
    child.close()
