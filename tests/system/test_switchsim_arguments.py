"""switchsim's command lines: every option that takes a value takes it as the next word or after
'=', in every command, with the same result either way."""

import hashlib
import os
import shutil
import subprocess

import pytest

SWITCHSIM = os.environ.get("SWITCHSIM", "switchsim")

# A device that does four flash operations (lines appended to /user/log), honours a power cut set
# among them as the simulator would, and then starts the application of slot 1.
FOUR_OPERATIONS = r"""#!/bin/sh
d=$IMGMGR_SIM_DIR
t=$d/transcript.jsonl
cut=$(sed -n 's/^powercut=//p' "$d/faults")
echo '{"t":0,"kind":"power","event":"on","clock":"host"}' >> "$t"
for n in 0 1 2 3; do
    if [ -n "$cut" ] && [ "$n" -ge "$cut" ]; then
        printf '{"t":0,"kind":"power","event":"cut","ops":%d,"op":"write /user/log"}\n' "$n" >> "$t"
        sed -i '/^powercut=/d' "$d/faults"
        exit 99
    fi
    echo "$n" >> "$d/root/user/log"
done
echo "Booting image '1'"
printf '{"t":0,"kind":"exec","file":"/bin/backtrace","arg0":"/bin/backtrace","path":"/bin/backtrace","ops":4}\n' >> "$t"
"""

# (what, the command line with each value as a word of its own, the same with '=', exit status,
# a text the output must hold). {sw} is the switch, {new} and {work} directories beside it, {img}
# a small file, {device} the device above.
CASES = [
    ("create", ["create", "{new}", "--serial", "SN-7", "--clock", "2030-01-02 03:04:05"],
     ["create", "{new}", "--serial=SN-7", "--clock=2030-01-02 03:04:05"], 0, "created simulated switch"),
    ("flash --write", ["flash", "{sw}", "kernel", "--write", "{img}", "--offset", "0x10010"],
     ["flash", "{sw}", "kernel", "--write={img}", "--offset=0x10010"], 0, ""),
    ("flash --dump", ["flash", "{sw}", "rfs", "--dump", "--offset", "0x3", "--length", "20"],
     ["flash", "{sw}", "rfs", "--dump", "--offset=0x3", "--length=20"], 0, "00000003  54 43 48 53 57 49"),
    ("flash bad --length", ["flash", "{sw}", "rfs", "--dump", "--length", "nine"],
     ["flash", "{sw}", "rfs", "--dump", "--length=nine"], 2, "--length 'nine' is not a number"),
    ("usb --mount-after", ["usb", "{sw}", "insert", "{img}", "--mount-after", "0.5"],
     ["usb", "{sw}", "insert", "{img}", "--mount-after=0.5"], 0, ""),
    ("boot", ["boot", "{sw}", "--imgmgr", "{device}", "--engine", "sim"],
     ["boot", "{sw}", "--imgmgr={device}", "--engine=sim"], 0,
     "switchsim: application started (/bin/backtrace); it exited with status 0"),
    ("boot bad --engine", ["boot", "{sw}", "--engine", "steam"], ["boot", "{sw}", "--engine=steam"], 2,
     "unknown engine 'steam'"),
    ("sweep", ["sweep", "{sw}", "--every", "2", "--reboots", "0", "--jobs", "2", "--timeout", "60",
               "--imgmgr", "{device}", "--keep", "{work}"],
     ["sweep", "{sw}", "--every=2", "--reboots=0", "--jobs=2", "--timeout=60", "--imgmgr={device}", "--keep={work}"],
     0, "2 rows: 2 recovered, 0 failed"),
    ("sweep bad --jobs", ["sweep", "{sw}", "--jobs", "65"], ["sweep", "{sw}", "--jobs=65"], 2,
     "--jobs takes a number from 1 to 64"),
    ("sweep --torn", ["sweep", "{sw}", "--torn", "--seed", "5", "--input", "{img}", "--imgmgr", "{device}"],
     ["sweep", "{sw}", "--torn", "--seed=5", "--input={img}", "--imgmgr={device}"], 0,
     "cutting the power inside flash operation 0..3, every 1, seed 5;"),
    ("sweep --seed alone", ["sweep", "{sw}", "--seed", "5"], ["sweep", "{sw}", "--seed=5"], 2,
     "--seed needs --torn"),
]


def switch_files(directory):
    if not directory.exists():
        return {}
    return {str(p.relative_to(directory)):
            (hashlib.sha256(p.read_bytes()).hexdigest() if p.is_file() and not p.is_symlink() else None)
            for p in sorted(directory.rglob("*"))}


def run_on_a_fresh_switch(tmp_path, words):
    """Runs one command line on a switch made afresh in the same place, and returns all it shows:
    exit status, output, and the files of the switches and the work directory afterwards."""
    for name in ["switch", "new", "work"]:
        shutil.rmtree(tmp_path / name, ignore_errors=True)
    sw = tmp_path / "switch"
    subprocess.run([SWITCHSIM, "create", sw, "--serial", "SN-0042"], check=True, capture_output=True)
    (sw / "root" / "user" / "log").write_text("before\n")
    (sw / "root" / "user" / "images").mkdir()
    (sw / "root" / "user" / "images" / "image1").write_text("the image BOOT_SLOT names\n")
    rfs = tmp_path / "rfs.bin"
    rfs.write_bytes(b"SWITCH" * 20)
    subprocess.run([SWITCHSIM, "flash", sw, "rfs", "--write", rfs], check=True, capture_output=True)
    names = {"sw": sw, "new": tmp_path / "new", "work": tmp_path / "work", "img": tmp_path / "image.bin",
             "device": tmp_path / "four-operations"}
    env = dict(os.environ, IMGMGR_SIM_TIMESCALE="0")
    env.pop("IMGMGR_EMULATOR", None)  # the device is a host script
    result = subprocess.run([SWITCHSIM, *[w.format(**names) for w in words]], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, env=env, timeout=120)
    return (result.returncode, result.stdout, result.stderr,
            {name: switch_files(tmp_path / name) for name in ["switch", "new", "work"]})


@pytest.mark.parametrize("spaced, joined, status, shown", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_value_after_equals_sign_gives_the_same_result(tmp_path, spaced, joined, status, shown):
    (tmp_path / "image.bin").write_bytes(b"HDR!" + bytes(range(40)))
    device = tmp_path / "four-operations"
    device.write_text(FOUR_OPERATIONS)
    device.chmod(0o755)

    before = run_on_a_fresh_switch(tmp_path, spaced)
    after = run_on_a_fresh_switch(tmp_path, joined)
    assert before[0] == status, before[1:3]
    assert shown in before[1] + before[2], before[1:3]
    assert after[:3] == before[:3]
    assert after[3] == before[3]
