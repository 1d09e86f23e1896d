"""The sweep's verdict proved on scripted devices: small programs in place of imgmgr that do an
update on a switch made by hand, each flash operation counted against the power cut as the
simulator counts them, and that recover from a cut well or badly in one chosen way. Every way a
row can fail is made to happen, and the row must say so; what must not fail a row does not."""

import json
import os
import re
import sys

import pytest

from bootpath_support import put, serial_switch
from test_sweep import rows, sweep

# What every scripted device starts with: the switch's files, the flash operations counted
# against `powercut=N` in DIR/faults (N succeed, the power goes at the next), and the records
# the sweep reads back from the transcript.
PRELUDE = r'''#!PYTHON
import json, os, sys
D = os.environ["IMGMGR_SIM_DIR"]
ROOT = D + "/root"
FAULTS = D + "/faults"

def record(**fields):
    with open(D + "/transcript.jsonl", "a") as f:
        f.write(json.dumps({"t": 0, **fields}, separators=(",", ":")) + "\n")

faults = open(FAULTS).read().splitlines() if os.path.exists(FAULTS) else []
cut = next((int(f.split("=", 1)[1]) for f in faults if f.startswith("powercut=")), None)
ops = 0

def flash(op):
    global ops
    if cut is not None and ops >= cut:
        record(kind="power", event="cut", ops=ops, op=op)
        with open(FAULTS, "w") as f:
            f.write("".join(x + "\n" for x in faults if not x.startswith(("powercut=", "torn=", "seed="))))
        sys.stdout.flush()
        os._exit(99)
    ops += 1

def part(name, offset=0, length=4):
    with open(f"{D}/flash/{name}.bin", "rb") as f:
        f.seek(offset)
        return f.read(length)

def write_part(name, offset, data):
    flash(f"mtd write {name} {offset:#x}+{len(data)}")
    with open(f"{D}/flash/{name}.bin", "r+b") as f:
        f.seek(offset)
        f.write(data)

def user(path):
    return open(ROOT + path, "rb").read() if os.path.exists(ROOT + path) else None

def write_user(path, data, mode="wb"):
    flash(f"write {path}")
    with open(ROOT + path, mode) as f:
        f.write(data)

def set_boot_slot(slot):
    with open(D + "/board.bin", "r+b") as f:
        f.seek(0x100)
        f.write(bytes([slot]))

def nor(name, offset):
    record(kind="nor", part=name, offset=offset, length=1, at=offset)

def boot(slot):
    print(f"Booting image '{slot}'", flush=True)
    record(kind="exec", file="/bin/backtrace", arg0="/bin/backtrace", path="/bin/backtrace", ops=ops)
    sys.exit(0)

def end(status=0):
    record(kind="power", event="exit", status=status, ops=ops)
    sys.exit(status)

record(kind="power", event="on", clock="host")
'''


def scripted_device(tmp_path, body):
    device = tmp_path / "device"
    device.write_text(PRELUDE.replace("PYTHON", sys.executable, 1) + body)
    device.chmod(0o755)
    return device


def small_switch(tmp_path):
    """Slot 1 holds an image that boots; slot 2 is empty; BOOT_SLOT is 1."""
    sw = serial_switch(tmp_path / "switch", serial=None)
    put(sw, 1, b"image one")
    return sw


def table_of(result):
    return [(r["n"], r["result"], r["notes"]) for r in rows(result.stdout)]


# Each case: how the switch is prepared, the device, and per row its result and its "!" lines.
# The devices install when the switch does not look installed yet, so a cut that leaves a
# look of "installed" behind is never mended: the verdict must see what that leaves.
CASES = {
    "a partition left half written, the rescue partition": (
        lambda sw: None,
        '''
if part("rescue") != b"DIAG":
    write_part("rescue", 0, b"DIAG head")
    write_part("rescue", 0x100, b"and the body")
boot(1)
''',
        [("0", "recovered", []),
         ("1", "FAILED", ["partition rescue holds neither what it held nor what the update writes"])]),
    "BOOT_SLOT set before its slot is written": (
        lambda sw: None,
        '''
if part("onie", 0, 5) != b"begun":
    write_part("onie", 0, b"begun")
    set_boot_slot(2)
    write_user("/user/images/image2", b"image two")
boot(2 if user("/user/images/image2") else 1)
''',
        [("0", "recovered", []),
         ("1", "FAILED", ["BOOT_SLOT names slot 2, which holds no good image"])]),
    "uboot-hdr behind its boot loader": (
        lambda sw: (sw.flash_write("uboot", b"OLDU"), sw.path("/user/images/uboot-hdr").write_bytes(b"old hdr")),
        '''
if part("uboot") != b"NEWU":
    write_part("uboot", 0, b"NEWU")
    write_user("/user/images/uboot-hdr", b"new hdr")
boot(1)
''',
        [("0", "recovered", []),
         ("1", "FAILED", ["uboot-hdr does not match the installed boot loader"])]),
    "a key file left half written": (
        lambda sw: sw.path("/user/production_key.pub.pem").write_bytes(b"old key"),
        '''
if not user("/user/production_key.pub.pem").startswith(b"new"):
    write_user("/user/production_key.pub.pem", b"new")
    write_user("/user/production_key.pub.pem", b" key", "ab")
boot(1)
''',
        [("0", "recovered", []),
         ("1", "FAILED", ["/user/production_key.pub.pem damaged"])]),
    "a NOR violation after the cut": (
        lambda sw: None,
        '''
if user("/user/progress") == b"half":
    nor("onie", 0)
    write_user("/user/progress", b"done")
elif user("/user/progress") != b"done":
    write_user("/user/progress", b"half")
    write_user("/user/progress", b"done")
boot(1)
''',
        [("0", "recovered", []),
         ("1", "FAILED", ["NOR violation"])]),
    "no application after the cut": (
        lambda sw: None,
        '''
if user("/user/progress") == b"half":
    print("confused", flush=True)
    end(1)
write_user("/user/progress", b"half")
write_user("/user/progress", b"done")
boot(1)
''',
        [("0", "recovered", []),
         ("1", "FAILED", ["no old or new application"])]),
    "an install-log line lost after it was on flash": (
        lambda sw: sw.path("/user/install.log").write_bytes(b"old line\n"),
        '''
if user("/user/progress") == b"half":
    open(ROOT + "/user/install.log", "wb").write(b"old line\\n")
elif user("/user/progress") != b"done":
    write_user("/user/install.log", b"new line\\n", "ab")
    write_user("/user/progress", b"half")
    write_user("/user/progress", b"done")
boot(1)
''',
        [("0", "recovered", []),
         ("1", "recovered", []),
         ("2", "FAILED", ["install log lost lines that were on flash before the cut"])]),
}


@pytest.mark.parametrize("name", CASES)
def test_each_way_a_row_can_fail_is_reported(tmp_path, name):
    prepare, body, expected = CASES[name]
    sw = small_switch(tmp_path)
    prepare(sw)
    result = sweep(sw, "--json", tmp_path / "report.json", imgmgr=scripted_device(tmp_path, body))
    failed = sum(1 for _, verdict, _ in expected if verdict == "FAILED")
    assert table_of(result) == expected, result.stdout + result.stderr
    assert f"{len(expected)} rows: {len(expected) - failed} recovered, {failed} failed" in result.stdout
    assert result.returncode == (1 if failed else 0)
    report = json.loads((tmp_path / "report.json").read_text())
    assert [(str(r["n"]), "FAILED" if r["result"] == "failed" else "recovered", r["failures"])
            for r in report["rows"]] == expected
    assert (report["recovered"], report["failed"]) == (len(expected) - failed, failed)


def test_an_install_left_unlogged_is_told_without_failing(tmp_path):
    sw = small_switch(tmp_path)
    sw.path("/user/install.log").write_bytes(b"old line\n")
    device = scripted_device(tmp_path, '''
if user("/user/images/image2") is None:
    write_user("/user/images/image2", b"image two")
    write_user("/user/install.log", b"image two installed\\n", "ab")
boot(2)
''')
    result = sweep(sw, imgmgr=device)
    assert result.returncode == 0, result.stdout + result.stderr
    table = rows(result.stdout)
    assert [(r["n"], r["result"], r["slots"], r["log"]) for r in table] == [
        ("0", "recovered", "1:kept,2:new", "ok"), ("1", "recovered", "1:kept,2:new", "unlogged")]


# The update asks a question and ends there when nobody answers; a recovery that stops at the
# same question has recovered, one that ends at another question has not.
def test_stopping_at_the_question_the_update_ends_at(tmp_path):
    sw = small_switch(tmp_path)
    device = scripted_device(tmp_path, '''
state = user("/user/progress")
if state == b"half":
    print("\\nDo you wish to continue y/N? ", end="", flush=True)
    sys.stdin.read()
    print()
    end(0)
if state != b"done":
    write_user("/user/progress", b"begun")
    write_user("/user/progress", b"half")
    write_user("/user/progress", b"done")
print("Entering Rescue Mode.\\n\\nOption? : ", end="", flush=True)
sys.stdin.read()
print("\\0")
end(0)
''')
    result = sweep(sw, imgmgr=device)
    assert "reference run: 1 power-up, 3 flash operations (3): rescue menu 3 ops exit 0" in result.stdout
    assert table_of(result) == [
        ("0", "recovered", []), ("1", "recovered", []),
        ("2", "FAILED", ['no application, and not at the question the update ends at ("Option? : ")'])]
    assert result.returncode == 1


# --input types a file on the console of the power-up carrying the update, and on no other.
def test_input_is_typed_on_the_update_power_up_only(tmp_path):
    sw = small_switch(tmp_path)
    answer = tmp_path / "answer"
    answer.write_bytes(b"2\n")
    device = scripted_device(tmp_path, '''
typed = sys.stdin.read()
print(f"typed {typed!r}", flush=True)
if typed == "2\\n":
    write_user("/user/images/image2", b"image two")
    write_user("/user/images/image2", b" whole", "ab")
    boot(2)
boot(1)
''')
    work = tmp_path / "work"
    result = sweep(sw, "--input", answer, "--keep", work, imgmgr=device)
    assert "reference run: 1 power-up, 2 flash operations (2): 2 ops app 2 new" in result.stdout
    assert [(r["n"], r["result"], r["slots"]) for r in rows(result.stdout)] == [
        ("0", "recovered", "1:kept,2:old"), ("1", "FAILED", "1:kept,2:BAD")]
    assert (work / "reference" / "console.log").read_text() == "typed '2\\n'\nBooting image '2'\n"
    assert (work / "cut-0" / "console.log").read_text() == "typed '2\\n'\ntyped ''\nBooting image '1'\n"

    missing = sweep(sw, "--input", tmp_path / "none")
    assert missing.returncode != 0 and "none" in missing.stderr
