"""The power-cut sweep: `switchsim sweep` on switches prepared for an update, and its verdicts
on a device that recovers and on one that does not."""

import json
import os
import re
import shutil
import subprocess

import pytest

from bootpath_support import put, put_rfs, serial_switch, text
from images import DEVELOPMENT_KEY, PRODUCTION_KEY, imgtool_boot_image, sample_image, uboot_payload
from simswitch import SimSwitch

SWITCHSIM = os.environ.get("SWITCHSIM", "switchsim")
COLUMNS = ["n", "up", "result", "nor", "slots", "boot", "keys", "log", "user", "hdr", "flash"]


def sweep(sw, *options, imgmgr=None, timeout=1200):
    args = [SWITCHSIM, "sweep", str(sw.dir), *map(str, options)]
    if imgmgr is not None:
        args += ["--imgmgr", str(imgmgr)]
    env = dict(os.environ)
    if imgmgr is None and sw.imgmgr:
        env["IMGMGR_BIN"] = sw.imgmgr
    if imgmgr is not None:
        # A scripted device is a host program, never one for the emulator.
        env.pop("IMGMGR_EMULATOR", None)
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)


def rows(output):
    """The table's rows as dicts of the fixed columns, plus 'op' (the cut operation) and
    'notes' (the lines starting with '!' below the row)."""
    lines = output.splitlines()
    start = next(i for i, line in enumerate(lines) if line.lstrip().startswith("N  up"))
    table = []
    for line in lines[start + 1:]:
        if re.match(r"\s+\d+  ", line):
            words = line.split()
            row = dict(zip(COLUMNS, words))
            row["op"] = re.search(r"((mtd (erase|write)|write|rename|fsync|shell) .*)$", line).group(1)
            row["notes"] = []
            table.append(row)
        elif line.strip().startswith("!") and table:
            table[-1]["notes"].append(line.strip()[2:])
        elif not line.strip():
            break
    return table


def production_switch(tmp_path):
    """A production switch with good images of the sample application in both slots and a key
    file-less /user: its first power-up writes the key files."""
    sw = serial_switch(tmp_path / "switch")
    put_rfs(sw, PRODUCTION_KEY)
    put(sw, 1, sample_image(tmp_path / "one.img", "1.0.0.1"))
    put(sw, 2, sample_image(tmp_path / "two.img", "1.0.0.2"))
    sw.path("/user/install.log").write_text("2026-12-01 10:00:00 USB /mnt/usb/TXB5040_OS.img\n")
    return sw


def test_sweep_over_the_first_start_writing_the_key_files(tmp_path):
    sw = production_switch(tmp_path)
    if not sw.imgmgr:
        pytest.skip("IMGMGR_BIN is not set")
    before = {p: p.read_bytes() for p in sw.user.rglob("*") if p.is_file()}
    work = tmp_path / "work"
    result = sweep(sw, "--jobs", 2, "--keep", work)
    assert result.returncode == 0, result.stdout + result.stderr
    reference = re.search(r"reference run: 1 power-up, (\d+) flash operations \(\d+\): (.*)$",
                          result.stdout, re.M)
    assert reference, result.stdout
    assert reference.group(2).endswith("app 1 same")
    table = rows(result.stdout)
    assert [int(r["n"]) for r in table] == list(range(int(reference.group(1))))
    assert len(table) >= 8, "two key files, each written, synced, renamed and its directory synced"
    for row in table:
        assert row["result"] == "recovered" and row["notes"] == [], row
        assert (row["nor"], row["slots"], row["boot"], row["keys"], row["log"], row["user"], row["hdr"],
                row["flash"]) == ("0", "1:kept,2:kept", "1", "ok", "ok", "ok", "-", "-"), row
        assert ".pem" in row["op"] or row["op"] == "fsync /user", row
    ops = [r["op"] for r in table]
    for kind in ["write /user/", "fsync /user/", "rename /user/"]:
        assert any(op.startswith(kind) for op in ops), kind
    assert ops.count("fsync /user") == 2
    assert f"{len(table)} rows: {len(table)} recovered, 0 failed" in result.stdout

    # The prepared switch is left as it was; the copies are kept where asked.
    assert {p: p.read_bytes() for p in sw.user.rglob("*") if p.is_file()} == before
    reference_keys = sorted(p.name for p in (work / "reference" / "root" / "user").glob("*.pem"))
    assert len(reference_keys) == 2
    for n in range(len(table)):
        copy = work / f"cut-{n}"
        assert sorted(p.name for p in (copy / "root" / "user").glob("*.pem")) == reference_keys
        for name in reference_keys:
            assert (copy / "root" / "user" / name).read_bytes() == \
                (work / "reference" / "root" / "user" / name).read_bytes()
        assert "Sample switch application 1.0.0.1 started" in (copy / "console.log").read_text()


# A device that rewrites slot 2 in place, a piece at a time, and boots whatever slot 2 holds
# once it holds anything: the sweep must call the rows in which slot 2 is cut short failures.
IN_PLACE_UPDATER = r"""#!/bin/sh
d=$IMGMGR_SIM_DIR
t=$d/transcript.jsonl
img=$d/root/user/images/image2
cut=$(sed -n 's/^powercut=//p' "$d/faults")
echo '{"t":0,"kind":"power","event":"on","clock":"host"}' >> "$t"
ops=0
flash() {
    if [ -n "$cut" ] && [ "$ops" -ge "$cut" ]; then
        printf '{"t":0,"kind":"power","event":"cut","ops":%d,"op":"%s"}\n' "$ops" "$1" >> "$t"
        sed -i '/^powercut=/d' "$d/faults"
        exit 99
    fi
    ops=$((ops + 1))
}
if ! grep -q piece "$img"; then
    : > "$img"
    for piece in piece1 piece2 piece3; do
        flash "write /user/images/image2"
        echo "$piece" >> "$img"
    done
fi
echo "Booting image '2'"
printf '{"t":0,"kind":"exec","file":"/bin/backtrace","arg0":"/bin/backtrace","path":"/bin/backtrace","ops":%d}\n' \
    "$ops" >> "$t"
"""


def test_sweep_fails_rows_that_leave_a_slot_partly_written(tmp_path):
    sw = serial_switch(tmp_path / "switch", serial=None)
    put(sw, 1, b"image one")
    put(sw, 2, b"old image two")
    device = tmp_path / "in-place-updater"
    device.write_text(IN_PLACE_UPDATER)
    device.chmod(0o755)
    result = sweep(sw, imgmgr=device)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "reference run: 1 power-up, 3 flash operations (3): 3 ops app 2 new" in result.stdout
    table = rows(result.stdout)
    assert [(r["n"], r["result"], r["slots"]) for r in table] == [
        ("0", "recovered", "1:kept,2:new"), ("1", "FAILED", "1:kept,2:BAD"), ("2", "FAILED", "1:kept,2:BAD")]
    assert table[1]["notes"] == ["no old or new application", "slot 2 partly written"]
    assert table[1]["op"] == "write /user/images/image2"
    assert "3 rows: 1 recovered, 2 failed" in result.stdout
    assert sw.path("/user/images/image2").read_bytes() == b"old image two"


def test_sweep_usage_errors(tmp_path):
    sw = SimSwitch(tmp_path / "switch").create()
    for args, message in [([], "missing DIR"), ([sw.dir, "--every", 0], "--every takes"),
                          ([sw.dir, "--jobs"], "--jobs needs a value"), ([sw.dir, "--frob"], "unknown option"),
                          ([tmp_path / "none"], "not a simulated switch directory"),
                          ([sw.dir, "--keep", sw.dir / "work"], "must not lie inside the switch directory")]:
        result = subprocess.run([SWITCHSIM, "sweep", *map(str, args)], capture_output=True, text=True, timeout=60)
        assert result.returncode != 0, args
        assert message in result.stderr, (args, result.stderr)


def boot_image(tmp_path, version="2.0.0.2"):
    """TXB5040_Boot.img: boot loader (carrying the header fields that the switch reads back as
    the installed boot loader's version), kernel, root filesystem and device tree of a few KiB."""
    path = tmp_path / "TXB5040_Boot.img"
    uboot = uboot_payload(tmp_path, version, fill=b"U", form=None)
    parts = [("kernel", b"K" * 6000), ("rfs", b"F" * 6000), ("dft", b"D" * 6000)]
    image = imgtool_boot_image(path, version, uboot, parts)
    assert image[4:16] == uboot[244:256]
    return path


def installer_present(sw, tmp_path):
    """Whether this imgmgr installs from a stick: a trial power-up of a copy."""
    shutil.copytree(sw.dir, tmp_path / "trial", symlinks=True)
    trial = SimSwitch(tmp_path / "trial")
    console, _ = trial.boot_to_end(timeout=300)
    return "Extracting images" in text(console)


# Under an emulator every power-up is slow: a spread of cuts instead of all of them.
EVERY = 7 if os.environ.get("IMGMGR_EMULATOR") else 1


@pytest.fixture(scope="module")
def stick_update(tmp_path_factory):
    """A production switch after its first start, with a boot image and a replacement for slot 2
    on its stick: the update the next power-up does."""
    tmp_path = tmp_path_factory.mktemp("stick")
    sw = production_switch(tmp_path)
    if not sw.imgmgr:
        pytest.skip("IMGMGR_BIN is not set")
    replacement = tmp_path / "TXB5040_replace2_OS.img"
    sample_image(replacement, "2.0.0.2")
    sw.boot_to_end(timeout=300)  # the key files are written by a first start before the update
    sw.run("usb", sw.dir, "insert", boot_image(tmp_path), replacement)
    if not installer_present(sw, tmp_path):
        pytest.skip("this imgmgr does not install from a stick yet (no \"Extracting images\")")
    return sw


@pytest.fixture(scope="module")
def plain_sweep(stick_update):
    result = sweep(stick_update, "--jobs", 2, "--every", EVERY)
    print(result.stdout)
    return result


@pytest.fixture(scope="module")
def torn_sweep(stick_update, tmp_path_factory):
    report = tmp_path_factory.mktemp("torn") / "report.json"
    result = sweep(stick_update, "--jobs", 2, "--every", EVERY, "--torn", "--seed", 0, "--json", report)
    print(result.stdout)
    return result, json.loads(report.read_text())


def check_stick_rows(result):
    """What every row of a sweep of the stick update shows, recovered or not; the table."""
    reference = re.search(r"reference run: 2 power-ups, (\d+) flash operations \((\d+) \+ (\d+)\): (.*)$",
                          result.stdout, re.M)
    assert reference, result.stdout
    assert reference.group(4).startswith("reinstall") and reference.group(4).endswith("app 2 new")
    table = rows(result.stdout)
    assert [int(r["n"]) for r in table] == list(range(0, int(reference.group(1)), EVERY))
    for row in table:
        assert (row["nor"], row["keys"], row["user"]) == ("0", "ok", "ok"), row
        assert row["slots"] in ("1:kept,2:new", "1:kept,2:old"), row
        assert row["boot"] in ("1", "2"), row
        assert row["log"] in ("ok", "unlogged"), row
    if EVERY == 1:
        assert {r["up"] for r in table} == {"1", "2"}, "cuts in the boot image install and in the replacement"
        ops = " ".join(r["op"] for r in table)
        for partition in ["uboot", "kernel", "rfs", "devicetree"]:
            assert f"mtd erase {partition}" in ops and f"mtd write {partition}" in ops, partition
        for op in ["write /user/images/image2.new", "fsync /user/images/image2.new", "fsync /user/images",
                   "write /user/images/uboot-hdr.new", "write /user/install.log"]:
            assert op in ops, op
    return table


def test_sweep_over_a_stick_update_covers_every_operation(plain_sweep):
    check_stick_rows(plain_sweep)


def test_torn_sweep_tears_inside_every_operation_that_can_tear(plain_sweep, torn_sweep):
    result, report = torn_sweep
    table = check_stick_rows(result)
    assert "cutting the power inside flash operation 0.." in result.stdout and ", seed 0;" in result.stdout
    assert [r["n"] for r in rows(plain_sweep.stdout)] == [r["n"] for r in table]
    for row in table:
        torn = re.search(r" torn at (\d+)$", row["op"])
        # Whatever writes or erases more than a byte, or syncs more than a page, tears.
        if row["op"].startswith("mtd "):
            assert torn, row
            size = int(row["op"].split("+")[1].split()[0], 0)
            assert 1 <= int(torn.group(1)) < size, row
        elif row["op"].startswith(("rename ", "write ")):
            assert not torn, row
    # The report says the same per row.
    assert [(str(r["n"]), r["result"], r["cut"]["op"]) for r in report["rows"]] == \
        [(r["n"], r["result"].lower() if r["result"] == "FAILED" else r["result"], r["op"].split(" torn at ")[0])
         for r in table]
    assert [r["failures"] for r in report["rows"]] == [r["notes"] for r in table]
    assert (report["torn"], report["seed"]) == (True, 0)
    assert f"reference run: 2 power-ups, {report['reference']['ops']} flash operations" in result.stdout


def every_row_recovers(result):
    if EVERY != 1:
        pytest.skip("a spread of cuts cannot show that every cut recovers")
    failed = [r for r in rows(result.stdout) if r["result"] != "recovered"]
    assert not failed, "\n".join(f"{r['n']} {r['op']}: {'; '.join(r['notes'])}" for r in failed)
    assert result.returncode == 0


@pytest.mark.xfail(strict=True, reason="the installer must mend this: a cut after the boot loader is written and "
                   "before uboot-hdr is replaced leaves uboot-hdr behind the boot loader, and the next power-up, "
                   "finding the same boot loader version, never writes it")
def test_sweep_over_a_stick_update_recovers_at_every_cut(plain_sweep):
    every_row_recovers(plain_sweep)


@pytest.mark.xfail(strict=True, reason="the installer must mend this: a cut inside the write of a partition's "
                   "first piece leaves its header (for the boot loader the version at offset 240) programmed over "
                   "a body still erased, so the same-version check skips the corrupt uboot, kernel, rfs and "
                   "devicetree at every later power-up; and uboot-hdr is left behind the boot loader as in the "
                   "plain sweep")
def test_torn_sweep_over_a_stick_update_recovers_at_every_cut(torn_sweep):
    every_row_recovers(torn_sweep[0])


@pytest.fixture(scope="module")
def recovery_install(tmp_path_factory):
    """A developer switch whose boot-loader options ask for the diagnostics path, with a recovery
    image in the rescue partition and the operator's answers to type: keep /user ('n'), and
    install the recovery image as image 1, over the image there."""
    tmp_path = tmp_path_factory.mktemp("recovery")
    sw = serial_switch(tmp_path / "switch")
    if not sw.imgmgr:
        pytest.skip("IMGMGR_BIN is not set")
    put_rfs(sw, None)
    put(sw, 1, sample_image(tmp_path / "one.img", "1.0.0.1"))
    put(sw, 2, sample_image(tmp_path / "two.img", "1.0.0.2"))
    sw.reg_set("BOOT_SLOT", 2)
    sw.flash_write("rescue", sample_image(tmp_path / "recovery.img", "7.0.0.7", key=DEVELOPMENT_KEY))
    sw.boot_to_end(timeout=300)  # the key files
    sw.env(diagnostics="diags")
    answers = tmp_path / "answers"
    answers.write_bytes(b"n1\n")
    return sw, answers


def test_sweep_of_the_recovery_install_answered_on_the_console(recovery_install):
    sw, answers = recovery_install
    result = sweep(sw, "--input", answers)
    print(result.stdout)
    # The answers reach the update's power-up: the recovery image is copied into slot 1; the
    # power-ups after a cut get none, and boot the recovery image without installing it.
    assert "reference run: 1 power-up, 2 flash operations (2): 2 ops app ?" in result.stdout
    table = rows(result.stdout)
    assert [(r["n"], r["op"]) for r in table] == [
        ("0", "shell mkdir /user/images &> /dev/null"), ("1", "shell cp /tmp/image /user/images/image1")]
    assert [(r["result"], r["slots"], r["boot"]) for r in table] == [("recovered", "1:old,2:kept", "2")] * 2
    assert result.stdout.count("  app ?  ") == 2, "the recovery image started after each cut"
    assert result.returncode == 0


@pytest.mark.xfail(strict=True, reason="the recovery install must mend this: it copies the recovery image over the "
                   "slot file in place (cp /tmp/image /user/images/imageN), so a cut inside the copy leaves the "
                   "slot partly written")
def test_torn_sweep_of_the_recovery_install_recovers_at_every_cut(recovery_install):
    sw, answers = recovery_install
    result = sweep(sw, "--input", answers, "--torn")
    print(result.stdout)
    failed = [r for r in rows(result.stdout) if r["result"] != "recovered"]
    assert not failed, "\n".join(f"{r['n']} {r['op']}: {'; '.join(r['notes'])}" for r in failed)
