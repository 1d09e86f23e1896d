"""imgtool check against the switch itself: a table of files, each checked in a role and then
given to a simulated switch in that same role; what the switch did (what it wrote, what it
booted, whether the application started) must be what check said. And imgtool stick: its stick
installed by a simulated switch, and nothing written when one file fails."""

import gzip
import json
import re
import struct

import pexpect
import pytest

from bootpath_support import boot, finish, put, put_rfs, serial_switch, spawn, text
from images import (DEVELOPMENT_KEY, PRODUCTION_KEY, REC_ALT_TYPE, SWITCH_TYPE, KEYS, form3, imgtool, imgtool_append,
                    imgtool_image, record, sample_image, tarball, uboot_payload)
from rescue_support import answer, enter_menu
from simswitch import PARTITION_SIZES

STARTED = re.compile(r"switchsim: application started \(/bin/backtrace\); it exited with status (\d+)")
ERASE_QUESTION = b"Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: "
RECOVERY_QUESTION = b"Install recovery image as image 1 or 2 (hit return to just boot image): "
SLOT_QUESTION = b"Install image as image 1 or 2 (hit return to just boot image): "
PARTITIONS = {0x02: "uboot", 0x03: "kernel", 0x04: "rfs", 0x05: "devicetree", 0x06: "rescue"}


def check(path, role, *options):
    """check's JSON report and its exit status."""
    result = imgtool("check", path, "--as", role, "--json", *options)
    assert result.returncode in (0, 1), result.stderr
    report = json.loads(result.stdout)
    assert report["exit"] == result.returncode and report["taken"] == (result.returncode == 0)
    return report


def components(data):
    """(offset, magic, header length, component bytes) of each whole component, read with the
    format's rules (not the device's code)."""
    found, at = [], 0
    while len(data) - at >= 24:
        length, magic = struct.unpack_from(">II", data, at + 4)
        if data[at + 16:at + 20] == b"HDR3":
            hdr_len = struct.unpack_from(">H", data, at + 22)[0]
            total = length + 16
        elif magic & 0x80000000:
            hdr_len = struct.unpack_from(">H", data, at + 18)[0]
            total = hdr_len + length
        else:
            hdr_len, total = 16, length + 16
        if at + total > len(data):
            break
        found.append((at, magic & 0x7FFFFFFF, hdr_len, data[at:at + total]))
        at += total
    return found


def written(sw, data, slot=None):
    """Indices of the file's components that the switch holds now, where the installer puts them."""
    held = set()
    for index, (_, magic, hdr_len, comp) in enumerate(components(data)):
        if magic & 0xFFFFFF != SWITCH_TYPE:
            continue
        code = magic >> 24
        if code in PARTITIONS:
            content = comp[hdr_len:] if code == 0x02 else comp
            part = PARTITIONS[code]
            if len(content) <= PARTITION_SIZES[part] and sw.flash_read(part, 0, len(content)) == content:
                held.add(index)
        elif code == 0x01 and slot is not None:
            image = sw.path(f"/user/images/image{slot}")
            if image.exists() and image.read_bytes() == comp:
                held.add(index)
    return held


def app_started(console):
    statuses = STARTED.findall(console)
    return bool(statuses) and statuses[-1] == "0"


# What a simulated switch does with the file in each role: the components it installed or
# booted, and whether it took all of it and started what it installed.

def run_install_from_stick(sw, tmp_path, data, role):
    put(sw, 1, sample_image(tmp_path / "old1.img", "1.0.0.1"))
    put(sw, 2, sample_image(tmp_path / "old2.img", "1.0.0.2"))
    name = {"boot": "TXB5040_Boot.img", "replace1": "TXB5040_replace1_OS.img",
            "replace2": "TXB5040_replace2_OS.img"}[role]
    sw.usb_insert({name: data})
    child = spawn(sw)
    asked = child.expect_exact([SLOT_QUESTION, pexpect.EOF], timeout=120) == 0
    if asked:
        child.close(force=True)
        return {"installed": written(sw, data, None), "waits": True, "taken": False}
    child.close()
    console = text(child.logfile_read.getvalue())
    slot = None if role == "boot" else int(role[-1])
    held = written(sw, data, slot)
    everything = held == set(range(len(components(data))))
    if role == "boot":
        # A boot image that installed everything is logged and the switch restarts; the next
        # power-up with the stick still in shows whether it installs the boot loader again.
        taken = everything and "switchsim: reboot requested" in console
        again, _ = boot(sw)
        return {"installed": held, "taken": taken, "reinstalls": "Installing Boot Loader:  " in again}
    taken = everything and app_started(console) and sw.reg_get("ACTIVE_IMAGE") == slot
    return {"installed": held, "taken": taken}


def run_download(sw, tmp_path, data):
    put(sw, 1, sample_image(tmp_path / "old1.img", "1.0.0.1"))
    put(sw, 2, sample_image(tmp_path / "old2.img", "1.0.0.2"))
    sw.usb_insert({"download.img": data})
    child = enter_menu(sw)
    child.send(b"u")
    answer(child, "Choose file number to install (q to quit): ", "1")
    # The operator who started the download names slot 1.
    if child.expect_exact([SLOT_QUESTION, b"Option? : "], timeout=120) == 0:
        child.send(b"1\r")
        child.expect_exact(b"Option? : ", timeout=120)
    child.send(b"e")
    console = text(child.before)
    child.expect(pexpect.EOF, timeout=120)
    console += text(child.before)
    child.close()
    held = written(sw, data, 1)
    everything = held == set(range(len(components(data))))
    return {"installed": held, "taken": everything and app_started(console) and sw.reg_get("ACTIVE_IMAGE") == 1}


def run_boot(sw, tmp_path, data, role):
    if role == "os":
        sw.usb_insert({"TXB5040_OS.img": data})
    else:
        put(sw, 1, data)
        sw.reg_set("BOOT_SLOT", 1)
    console, _ = boot(sw)
    number = 3 if role == "os" else 1
    booted = sw.reg_get("ACTIVE_IMAGE") == number
    return {"booted": booted, "taken": booted and app_started(console)}


def run_rescue(sw, tmp_path, data):
    sw.flash_write("rescue", data)
    child = spawn(sw, diagnostics="diags")
    child.expect_exact(ERASE_QUESTION)
    child.send(b"n")
    if child.expect_exact([RECOVERY_QUESTION, pexpect.EOF], timeout=120) == 0:
        child.send(b"\r")
    console, _ = finish(child)
    booted = sw.reg_get("ACTIVE_IMAGE") == 4
    return {"booted": booted, "taken": booted and app_started(console)}


# The table of files.

def app_image(tmp_path, name, payload, key=PRODUCTION_KEY, **create):
    path = tmp_path / name
    args = ["create", path, "--type", create.pop("type", "application"), "--version", "4.0.0.4", "--payload",
            tmp_path / f"{name}.payload"]
    (tmp_path / f"{name}.payload").write_bytes(payload)
    for option, value in create.items():
        args += [f"--{option.replace('_', '-')}", value]
    if key is not None:
        args += ["--sign", key]
    result = imgtool(*args)
    assert result.returncode == 0, result.stderr
    return path.read_bytes()


def sample_tarball(tmp_path, diags=False):
    keep = tmp_path / ("diags.tar.gz" if diags else "app.tar.gz")
    sample_image(tmp_path / "for-tarball.img", "4.0.0.4", diags=diags, tarball=keep, key=None)
    return keep.read_bytes()


def boot_image(tmp_path, name, uboot_size=4096, uboot_copy=True, parts=(("dft", 3000, PRODUCTION_KEY),),
               exact_totals=None):
    """A boot image: a boot loader (unsigned; with or without its header fields at 240), then
    (type, payload size, signing key) parts. exact_totals maps a type to the component total
    its payload is sized to reach."""
    path = tmp_path / name
    uboot = uboot_payload(tmp_path, "5.0.0.1", size=uboot_size, form=3) if uboot_copy else b"\xb0" * uboot_size
    imgtool_image(path, uboot, "uboot", "5.0.0.1", key=None)
    for type_name, size, key in parts:
        if exact_totals and type_name in exact_totals:
            probe = imgtool_image(tmp_path / "probe.img", b"\0" * 16, type_name, "5.0.0.1", key=key)
            size = exact_totals[type_name] - struct.unpack_from(">H", probe, 22)[0]
        payload = size if isinstance(size, bytes) else bytes(range(256)) * (size // 256) + b"\x5a" * (size % 256)
        imgtool_append(path, payload, type_name, "5.0.0.1", key=key)
    return path.read_bytes()


FILES = {
    "app": lambda t: sample_image(t / "app.img", "4.0.0.4"),
    "development-signed": lambda t: sample_image(t / "dev.img", "4.0.0.4", key=DEVELOPMENT_KEY),
    "unsigned": lambda t: sample_image(t / "unsigned.img", "4.0.0.4", key=None),
    "bad-archive": lambda t: app_image(t, "bad.img", gzip.compress(b"no tar archive here\n" * 40, mtime=0)),
    "missing-launcher": lambda t: app_image(t, "nolaunch.img", tarball({"home/bin/install.sh": ("#!/bin/sh\n", 0o755)})),
    "launcher-not-executable": lambda t: app_image(
        t, "noexec.img", tarball({"home/bin/mp.elf.strip": ("#!/bin/sh\necho started\n", 0o644)})),
    "debugger": lambda t: app_image(t, "gdb.img", gzip.compress(b"#!/bin/sh\necho gdb\n", mtime=0)),
    "other-switch-type": lambda t: app_image(t, "other.img", sample_tarball(t), switch_type="0x112233"),
    "alternate-type": lambda t: app_image(t, "alt.img", sample_tarball(t), switch_type="0x112233",
                                          alt_type="0x016B7261"),
    # An alternate-type record two bytes too short to hold a magic word: stepped over.
    "short-alternate-type": lambda t: form3(0x01112233, sample_tarball(t), records=record(REC_ALT_TYPE, b"\x01\x6b"),
                                            sign_with=PRODUCTION_KEY),
    "boot": lambda t: boot_image(t, "boot.img", parts=(("kernel", 100000, PRODUCTION_KEY),
                                                       ("dft", 3000, PRODUCTION_KEY),
                                                       ("diags", sample_tarball(t, diags=True), None))),
    "boot-without-uboot-copy": lambda t: boot_image(t, "nocopy.img", uboot_copy=False),
    "uboot-at-limit": lambda t: boot_image(t, "ubootmax.img", uboot_size=0x80000),
    "uboot-over-limit": lambda t: boot_image(t, "ubootover.img", uboot_size=0x80001),
    "uboot-too-small": lambda t: boot_image(t, "ubootsmall.img", uboot_size=200, uboot_copy=False),
    "kernel-at-limit": lambda t: boot_image(t, "kmax.img", parts=(("kernel", 0, PRODUCTION_KEY),),
                                            exact_totals={"kernel": 0x800000}),
    "kernel-over-limit": lambda t: boot_image(t, "kover.img", parts=(("kernel", 0, PRODUCTION_KEY),),
                                              exact_totals={"kernel": 0x800001}),
    "dft-over-limit": lambda t: boot_image(t, "dover.img", parts=(("dft", 0, PRODUCTION_KEY),),
                                           exact_totals={"dft": 0x40001}),
    "unsigned-kernel": lambda t: boot_image(t, "kunsigned.img", parts=(("kernel", 5000, None), ("dft", 3000, PRODUCTION_KEY))),
    "diags": lambda t: sample_image(t / "diags.img", "9.0.0.9", diags=True, key=None),
    "diags-missing-launcher": lambda t: app_image(t, "diagsnone.img", tarball({"home/bin/install.sh": ("#!/bin/sh\n",
                                                                                                       0o755)}),
                                                  key=None, type="diags"),
}

CASES = [
    ("app", "replace1"), ("app", "replace2"), ("app", "download"), ("app", "os"), ("app", "slot"), ("app", "rescue"),
    ("app", "boot"),
    ("development-signed", "replace1"), ("development-signed", "slot"), ("unsigned", "download"),
    ("bad-archive", "replace1"), ("bad-archive", "slot"), ("missing-launcher", "replace2"),
    ("missing-launcher", "os"), ("launcher-not-executable", "slot"), ("debugger", "replace2"), ("debugger", "slot"),
    ("other-switch-type", "replace1"), ("other-switch-type", "os"), ("alternate-type", "os"),
    ("alternate-type", "replace1"), ("short-alternate-type", "os"),
    ("boot", "boot"), ("boot-without-uboot-copy", "boot"), ("uboot-at-limit", "boot"), ("uboot-over-limit", "boot"),
    ("uboot-too-small", "boot"), ("kernel-at-limit", "boot"), ("kernel-over-limit", "boot"),
    ("dft-over-limit", "boot"), ("unsigned-kernel", "boot"), ("unsigned-kernel", "download"),
    ("diags", "rescue"), ("diags-missing-launcher", "rescue"),
]


@pytest.mark.parametrize("name,role", CASES, ids=[f"{n}-as-{r}" for n, r in CASES])
def test_check_says_what_the_switch_does(tmp_path, name, role):
    data = FILES[name](tmp_path)
    path = tmp_path / "image.img"
    path.write_bytes(data)
    report = check(path, role)
    decisions = {c["index"]: c["decision"] for c in report["components"]}
    assert sorted(decisions) == list(range(len(components(data))))

    sw = serial_switch(tmp_path / "switch")
    put_rfs(sw, None if role == "rescue" else PRODUCTION_KEY)
    if role in ("boot", "replace1", "replace2"):
        outcome = run_install_from_stick(sw, tmp_path, data, role)
    elif role == "download":
        outcome = run_download(sw, tmp_path, data)
    elif role in ("os", "slot"):
        outcome = run_boot(sw, tmp_path, data, role)
    else:
        outcome = run_rescue(sw, tmp_path, data)

    if "installed" in outcome:
        assert {i for i, d in decisions.items() if d == "installed"} == outcome["installed"], report
        assert ("waits" in decisions.values()) == outcome.get("waits", False), report
    else:
        assert ("booted" in decisions.values()) == outcome["booted"], report
    if "reinstalls" in outcome:
        warned = any("reinstall it, and reboot, at every power-up" in w for w in report["warnings"])
        assert warned == outcome["reinstalls"], report
    assert report["taken"] == outcome["taken"], report


def test_check_verdicts_by_reason(tmp_path):
    """The reasons check gives for the table's files, so a verdict that agrees with the switch
    for the wrong reason is noticed too."""
    expected = {
        ("kernel-over-limit", "boot"): ("refused", "too big for its partition (8388609 > 8388608)"),
        ("uboot-over-limit", "boot"): ("refused", "too big for its partition (524289 > 524288)"),
        ("uboot-too-small", "boot"): ("refused", "too small to carry its version at offset 240 (200 < 256)"),
        ("other-switch-type", "replace1"): ("passed over", "it belongs to another switch type"),
        ("unsigned", "download"): ("refused", "it is unsigned"),
        ("development-signed", "slot"): ("refused", "it is signed with the development key"),
    }
    for (name, role), (decision, reason) in expected.items():
        path = tmp_path / f"{name}.img"
        path.write_bytes(FILES[name](tmp_path))
        refused = [c for c in check(path, role)["components"] if c["decision"] == decision]
        assert refused and refused[0]["reason"].startswith(reason), (name, role, refused)

    starts = {"bad-archive": "not a tar archive", "missing-launcher": "the archive holds no home/bin/mp.elf.strip",
              "launcher-not-executable": "home/bin/mp.elf.strip is not executable (mode 0644)",
              "debugger": "a gzip'd single executable: a debugger image"}
    for name, start in starts.items():
        path = tmp_path / f"{name}.img"
        path.write_bytes(FILES[name](tmp_path))
        (component,) = check(path, "slot")["components"]
        assert component["starts"] is False and start in component["start"], (name, component)


def test_check_shows_questions_and_low_security_mode(tmp_path):
    path = tmp_path / "app.img"
    path.write_bytes(FILES["app"](tmp_path))
    (question,) = check(path, "download")["questions"]
    assert question["prompt"] == SLOT_QUESTION.decode()
    assert [a["answer"] for a in question["answers"]] == ["1", "2", "Enter or any other line"]

    # Unsigned on a developer's switch: refused, except that in low security mode it asks.
    path.write_bytes(FILES["unsigned"](tmp_path))
    report = check(path, "replace1", "--switch", "development")
    assert report["components"][0]["decision"] == "refused" and not report["taken"]
    (question,) = report["questions"]
    assert question["prompt"] == "Install image anyway? y/N? " and "low security mode" in question["when"]

    # Development-signed: refused on a production switch, taken on a developer's, and with the
    # development key given as the production one, taken as production-signed.
    path.write_bytes(FILES["development-signed"](tmp_path))
    assert not check(path, "slot")["taken"]
    report = check(path, "slot", "--switch", "development")
    assert report["taken"] and report["components"][0]["signer"] == "development"
    report = check(path, "slot", "--key", KEYS / "development.pub.pem")
    assert report["taken"] and report["components"][0]["signer"] == str(KEYS / "development.pub.pem")


def test_check_usage_errors(tmp_path):
    path = tmp_path / "app.img"
    path.write_bytes(FILES["app"](tmp_path))
    for args, message in ([[path], "missing --as ROLE"], [[path, "--as", "nowhere"], "unknown role 'nowhere'"],
                          [[path, "--as", "slot", "--switch", "lab"], "--switch: expected production or development"],
                          [[path, "--as", "slot", "--key", path], "not an RSA public key"]):
        result = imgtool("check", *args)
        assert result.returncode == (1 if "RSA" in message else 2) and message in result.stderr, result.stderr
    assert "\n  rescue    the rescue partition's diagnostics or recovery image\n" in imgtool("check", "--help").stdout


def test_stick_is_installed_by_the_switch(tmp_path):
    import hashlib
    import subprocess
    two = sample_image(tmp_path / "two.img", "2.2.2.2")
    one = sample_image(tmp_path / "one.img", "1.1.1.1")
    boot_file = tmp_path / "boot.img"
    boot_file.write_bytes(FILES["boot"](tmp_path))
    stick = tmp_path / "stick"
    result = imgtool("stick", stick, "--boot", boot_file, "--replace1", tmp_path / "one.img", "--replace2",
                     tmp_path / "two.img")
    assert result.returncode == 0, result.stdout + result.stderr
    names = ["TXB5040_Boot.img", "TXB5040_replace1_OS.img", "TXB5040_replace2_OS.img"]
    assert sorted(p.name for p in stick.iterdir()) == sorted(names + ["MANIFEST.json"])
    manifest = json.loads((stick / "MANIFEST.json").read_text())
    by_name = {f["name"]: f for f in manifest["files"]}
    for name in names:
        data = (stick / name).read_bytes()
        assert by_name[name]["size"] == len(data) and by_name[name]["md5"] == hashlib.md5(data).hexdigest()
    fingerprint = hashlib.sha256(subprocess.run(
        ["openssl", "pkey", "-pubin", "-in", KEYS / "production.pub.pem", "-outform", "DER"], capture_output=True,
        check=True).stdout).hexdigest()
    boot_components = by_name["TXB5040_Boot.img"]["components"]
    assert [c["type"] for c in boot_components] == ["UBOOT", "KERNEL", "DFT", "DIAGS"]
    assert [c["signer_fingerprint"] for c in boot_components] == [None, fingerprint, fingerprint, None]
    assert by_name["TXB5040_replace1_OS.img"]["components"][0]["version"] == "1.1.1.1"

    # The stick as written, on a switch: the boot image installed and the switch restarted,
    # then both replacements, slot 1 booted.
    sw = serial_switch(tmp_path / "switch")
    put_rfs(sw, PRODUCTION_KEY)
    put(sw, 1, sample_image(tmp_path / "old.img", "1.0.0.1"))
    sw.usb_insert({name: stick / name for name in names})
    console, _ = boot(sw)
    assert "switchsim: reboot requested" in console
    assert written(sw, boot_file.read_bytes()) == {0, 1, 2, 3}
    console, _ = boot(sw)
    assert "USB replacement image: board will boot with image1.\n" in console and app_started(console)
    assert sw.path("/user/images/image1").read_bytes() == one and sw.path("/user/images/image2").read_bytes() == two


def test_stick_writes_nothing_when_one_file_fails(tmp_path):
    (tmp_path / "one.img").write_bytes(sample_image(tmp_path / "one.img", "1.1.1.1"))
    (tmp_path / "bad.img").write_bytes(FILES["bad-archive"](tmp_path))
    stick = tmp_path / "stick"
    result = imgtool("stick", stick, "--replace1", tmp_path / "one.img", "--replace2", tmp_path / "bad.img")
    assert result.returncode == 1 and "nothing written" in result.stderr
    assert not stick.exists()

    # A stale stick file the switch would act on too stops it as well.
    stick.mkdir()
    (stick / "TXB5040_OS.img").write_bytes(b"old")
    result = imgtool("stick", stick, "--replace1", tmp_path / "one.img")
    assert result.returncode == 1 and "TXB5040_OS.img" in result.stderr
    assert sorted(p.name for p in stick.iterdir()) == ["TXB5040_OS.img"]

    # A debugger image for slot 2 passes when slot 1's application is installed after it.
    (tmp_path / "gdb.img").write_bytes(FILES["debugger"](tmp_path))
    assert imgtool("stick", tmp_path / "gdb-stick", "--replace2", tmp_path / "gdb.img").returncode == 1
    result = imgtool("stick", tmp_path / "gdb-stick", "--replace2", tmp_path / "gdb.img", "--replace1",
                     tmp_path / "one.img")
    assert result.returncode == 0, result.stdout


def test_imgtool_carries_the_switchs_decisions_but_not_its_console_or_flash_code():
    """check runs the switch's decisions and nothing else: imgtool holds the decision functions,
    and none of the console, flash, installer or key-store code that carries them out."""
    import subprocess
    from images import IMGTOOL
    listing = subprocess.run(["nm", "-C", "--defined-only", IMGTOOL], capture_output=True, text=True, check=True)
    names = {line.split(" ", 2)[2].split("(")[0] for line in listing.stdout.splitlines() if line.count(" ") >= 2}
    for decision in ("decide_install_component", "decide_boot_component", "decide_rescue_image", "signature_outcome",
                     "search_boot_component"):
        assert decision in names
    for device_code in ("console_read_answer", "console_confirm", "flash_partition_write", "install_image_file",
                        "verify_image_signature", "load_system_key", "boot_application_image",
                        "boot_rescue_partition_image", "i2c_open_all"):
        assert device_code not in names


def test_stick_notes_files_the_rejected_list_takes_for_one(tmp_path):
    app = tmp_path / "app.img"
    app.write_bytes(FILES["app"](tmp_path))
    result = imgtool("stick", tmp_path / "stick", "--replace1", app, "--os", app)
    assert result.returncode == 0
    assert ("note: TXB5040_replace1_OS.img and TXB5040_OS.img have the same contents: the switch's rejected-image "
            "list, keyed by MD5, takes them for one file") in result.stdout
    result = imgtool("stick", tmp_path / "stick2", "--replace1", app)
    assert result.returncode == 0 and "same contents" not in result.stdout
