"""What the boot-path and launch tests share: a switch with its serial number set, its root
filesystem in flash and images in its slots, and the console text of a boot. The images
themselves come from images.py."""

import io

import pexpect
import pytest

from images import PRODUCTION_KEY, RFS, form3
from simswitch import SimSwitch

SERIAL = "TXB5040-0042"

TARBALL = "/tmp/corvaimage.tar.gz"
UNPACK = "cd /tmp \ntar mxzf /tmp/corvaimage.tar.gz \nrm /tmp/corvaimage.tar.gz\n"


def accepted(console, before, after=""):
    """Whether the console shows `before`, then the boot's acceptance of the image (the
    signature check's verdict and a newline), then `after`."""
    return before + " Image signature verified. \n" + after in console


def banner(version, greeting="hello"):
    return f"Sample switch application {version} started (SAMPLE_GREETING={greeting})\n"


def serial_switch(directory, serial=SERIAL, clock=None):
    """A fresh switch with its serial number set and /user/images made."""
    sw = SimSwitch(directory).create(serial=serial, clock=clock)
    sw.path("/user/images").mkdir(parents=True, exist_ok=True)
    return sw


def put_rfs(sw, key):
    """The root filesystem in flash: signed with `key`, so that only images signed with it boot,
    or with key None erased flash without HDR3, so that the switch runs developer images."""
    sw.flash_write("rfs", b"\xff" * 4096 if key is None else form3(RFS, b"R" * 4096, sign_with=key))


def put(sw, slot, data):
    """An image in slot 1 or 2."""
    sw.path(f"/user/images/image{slot}").write_bytes(data)


@pytest.fixture
def switch(tmp_path):
    """A production switch: its serial number set and a production-signed root filesystem in
    flash, so only production-signed images boot."""
    sw = serial_switch(tmp_path / "switch")
    put_rfs(sw, PRODUCTION_KEY)
    return sw


def log_lines(sw):
    """The install log's lines; none when there is no log."""
    log = sw.path("/user/install.log")
    return log.read_text().splitlines() if log.exists() else []


def text(console_bytes):
    return console_bytes.replace(b"\r\n", b"\n").decode("latin-1")


def boot(sw, **env):
    """Sets the boot-loader environment (if given), powers up without answering anything, and
    returns (console text, switchsim status)."""
    if env:
        sw.env(**env)
    out, status = sw.boot_to_end()
    return text(out), status


def answer_shell(child, reply=b"exit\r"):
    """Waits for the dropped-to shell's prompt (busybox ash: '# ' as root) and leaves it."""
    child.expect(rb"[#$] ")
    child.send(reply)


def ended_with_reboot(sw):
    """A reboot was asked for and no program took the process over."""
    replaced = [r for r in sw.records("exec") if "result" not in r]
    return any(prog == "reboot" for prog, _ in sw.stub_calls()) and not replaced


def started_application(sw):
    return [r.get("path") for r in sw.records("exec") if "result" not in r] == ["/bin/backtrace"]


def spawn(sw, steps=None, timescale="0", **env):
    """Powers up for a dialogue; finish() then gives the whole console text. `steps` are run
    by the test build before the boot sequence (see SimSwitch.boot)."""
    if env:
        sw.env(**env)
    child = sw.boot(steps=steps, timescale=timescale)
    child.logfile_read = io.BytesIO()
    return child


def finish(child):
    child.expect(pexpect.EOF)
    child.close()
    return text(child.logfile_read.getvalue()), child.exitstatus
