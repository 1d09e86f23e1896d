"""A simulated switch for system tests: create it, set its boot-loader environment, registers,
flash, USB stick and faults, power it up with its console on a pseudo-terminal, and read what
happened (transcript, registers, flash, /user).

Tool paths come from the environment, as CTest sets them: SWITCHSIM (the host build's
switchsim), IMGMGR_BIN (the sim build of imgmgr) and IMGMGR_EMULATOR (e.g. qemu-ppc for a
cross build; empty on the host)."""

import json
import os
import pathlib
import subprocess
import tempfile

import pexpect

PARTITION_SIZES = {
    "uboot": 0x80000,
    "ubootenv": 0x20000,
    "devicetree": 0x40000,
    "kernel": 0x800000,
    "rfs": 0xA00000,
    "rescue": 0xA00000,
    "onie": 0x100000,
}
ERASE_SIZE = 0x10000
MULTI_BYTE_REGISTERS = {"TIMESTAMP_SLOT1": 7, "TIMESTAMP_SLOT2": 7, "BOARD_IDENTITY": 12}
POWER_CUT_STATUS = 99


class SwitchsimError(Exception):
    pass


class SimSwitch:
    def __init__(self, directory, switchsim=None, imgmgr=None, emulator=None, engine=None):
        self.dir = pathlib.Path(directory)
        self.switchsim = switchsim or os.environ.get("SWITCHSIM", "switchsim")
        self.imgmgr = imgmgr or os.environ.get("IMGMGR_BIN", "")
        self.emulator = os.environ.get("IMGMGR_EMULATOR", "") if emulator is None else emulator
        # "sim", or "rig": the switch build on the emulated board (switchsim boot --engine rig).
        self.engine = engine or os.environ.get("IMGMGR_ENGINE", "sim")

    @property
    def root(self):
        return self.dir / "root"

    @property
    def user(self):
        return self.root / "user"

    @property
    def tmp(self):
        return self.root / "tmp"

    @property
    def usb(self):
        """The stick's own files (what `switchsim usb DIR insert` put on it)."""
        return self.dir / "usb"

    @property
    def mnt_usb(self):
        """The stick's mount point, /mnt/usb: empty until its file system comes up at a power-up."""
        return self.root / "mnt" / "usb"

    def path(self, switch_path):
        """Host path of a switch path such as "/user/images/image1"."""
        return self.root / switch_path.lstrip("/")

    def run(self, *args, check=True):
        result = subprocess.run([self.switchsim, *map(str, args)], capture_output=True, text=True)
        if check and result.returncode != 0:
            raise SwitchsimError(
                f"switchsim {' '.join(map(str, args))} failed ({result.returncode}): {result.stderr.strip()}")
        return result

    def create(self, serial=None, clock=None, force=False):
        args = ["create", self.dir]
        if serial is not None:
            args += ["--serial", serial]
        if clock is not None:
            args += ["--clock", clock]
        if force:
            args.append("--force")
        self.run(*args)
        return self

    def env(self, **entries):
        """With keyword arguments, writes them as the whole environment (in the order given);
        without, returns the current entries as a dict."""
        if entries:
            self.env_set([f"{name}={value}" for name, value in entries.items()])
            return None
        return dict(entry.split("=", 1) for entry in self.env_entries())

    def env_set(self, entries):
        """Writes a list of "NAME=VALUE" texts as the whole environment."""
        self.run("env", self.dir, *entries)

    def env_entries(self):
        lines = self.run("env", self.dir).stdout.splitlines()
        return [line for line in lines if not line.startswith("(")]

    def reg_get(self, name):
        """An int for one-byte registers (names, or numbers such as "0x120"), bytes for the
        timestamps and the identity."""
        line = self.run("reg", self.dir, name).stdout.strip()
        value = line.split("=", 1)[1]
        return bytes.fromhex(value) if name in MULTI_BYTE_REGISTERS else int(value)

    def reg_set(self, name, value):
        text = value.hex() if isinstance(value, (bytes, bytearray)) else str(value)
        self.run("reg", self.dir, f"{name}={text}")

    def fault(self, *specs):
        """Adds faults, e.g. fault("i2c-dev=0x52", "powercut=5"); fault("clear") clears all."""
        self.run("fault", self.dir, *specs)

    def faults(self):
        lines = self.run("fault", self.dir).stdout.splitlines()
        return [] if lines == ["no faults"] else lines

    def flash_write(self, part, data, offset=0):
        """Puts a file (a path, or bytes) into a partition as a boot loader would."""
        if isinstance(data, (bytes, bytearray)):
            scratch = self.dir / f".flash-{part}.bin"
            scratch.write_bytes(bytes(data))
            try:
                self.run("flash", self.dir, part, "--write", scratch, "--offset", offset)
            finally:
                scratch.unlink()
        else:
            self.run("flash", self.dir, part, "--write", data, "--offset", offset)

    def flash_read(self, part, offset=0, length=None):
        size = PARTITION_SIZES[part]
        length = size - offset if length is None else length
        if offset < 0 or offset + length > size:
            raise ValueError(f"{part}: range {offset}+{length} outside {size} bytes")
        with open(self.dir / "flash" / f"{part}.bin", "rb") as f:
            f.seek(offset)
            return f.read(length)

    def counters(self, part):
        """{"erases": N, "writes": N, "nor": N} of what imgmgr did to a partition."""
        for line in (self.dir / "counters").read_text().splitlines():
            words = line.split()
            if words[0] == part:
                return {words[i]: int(words[i + 1]) for i in range(1, len(words), 2)}
        raise KeyError(part)

    def usb_insert(self, files=None, mounted=True, mount_after=0):
        """Inserts a stick through `switchsim usb DIR insert`: files (name -> bytes, or name ->
        host path to copy) go onto it and USB_MARKER becomes 213. Its file system comes up at
        power-up after `mount_after` seconds of switch time (at once by default, so the first
        look finds it; None: switchsim's own default), or never when mounted is False."""
        with tempfile.TemporaryDirectory(dir=self.dir.parent) as scratch:
            paths = []
            for name, content in (files or {}).items():
                target = pathlib.Path(scratch) / name
                if isinstance(content, (bytes, bytearray)):
                    target.write_bytes(bytes(content))
                else:
                    target.write_bytes(pathlib.Path(content).read_bytes())
                paths.append(target)
            options = []
            if not mounted:
                options.append("--never-mounts")
            elif mount_after is not None:
                options += ["--mount-after", mount_after]
            self.run("usb", self.dir, "insert", *paths, *options)

    def usb_remove(self):
        self.run("usb", self.dir, "remove")

    def usb_files(self):
        """The stick's files as name -> bytes (empty without a stick)."""
        stick = self.dir / "usb"
        return {p.name: p.read_bytes() for p in sorted(stick.iterdir())} if stick.is_dir() else {}

    def transcript(self):
        """Every record as a dict, in order. Texts are bytes decoded as latin-1, so
        record["cmd"].encode("latin-1") gives the exact bytes back."""
        path = self.dir / "transcript.jsonl"
        return [json.loads(line) for line in path.read_text(encoding="ascii").splitlines() if line]

    def records(self, kind):
        return [r for r in self.transcript() if r.get("kind") == kind]

    def shell_commands(self):
        """The command texts given to the shell, exactly as issued, in order."""
        return [r["cmd"] for r in self.records("shell")]

    def stub_calls(self, prog=None):
        """What the switch's own programs (reboot, mount, date, ifconfig, ...) were asked, as
        (prog, [args]) in order."""
        return [(r["prog"], r["args"]) for r in self.records("stub") if prog is None or r["prog"] == prog]

    def log_position(self):
        """A mark to pass to records_since(), e.g. taken before a second power-up."""
        return len(self.transcript())

    def records_since(self, mark, kind=None):
        return [r for r in self.transcript()[mark:] if kind is None or r.get("kind") == kind]

    def boot_environment(self, timescale="0", extra=None):
        env = dict(os.environ)
        env["IMGMGR_SIM_TIMESCALE"] = str(timescale)
        if self.imgmgr:
            env["IMGMGR_BIN"] = self.imgmgr
        env["IMGMGR_EMULATOR"] = self.emulator or ""
        if not env["IMGMGR_EMULATOR"]:
            del env["IMGMGR_EMULATOR"]
        env.update(extra or {})
        return env

    def boot(self, timescale="0", timeout=60, encoding=None, env=None, steps=None):
        """Powers the switch up with its console on a new pseudo-terminal. Returns the
        pexpect.spawn; with encoding None it reads and expects bytes. `steps` (e.g. "lowsec")
        runs the test build that performs them before the boot sequence."""
        environment = self.boot_environment(timescale, env)
        if steps:
            environment["IMGMGR_BIN"] = os.environ["IMGMGR_STEPS_BIN"]
            environment["IMGMGR_TEST_STEPS"] = steps
        engine = [] if self.engine == "sim" else ["--engine", self.engine]
        return pexpect.spawn(self.switchsim, ["boot", str(self.dir), *engine], env=environment,
                             timeout=timeout, encoding=encoding, dimensions=(50, 200))

    def boot_to_end(self, timescale="0", timeout=60, env=None):
        """Boots and waits for the end, answering only a rescue menu's prompt with Exit. Returns
        (console bytes, switchsim's exit status)."""
        child = self.boot(timescale=timescale, timeout=timeout, env=env)
        console = b""
        # A rescue menu on the way is left with Exit, as an operator who only wants the
        # start-up to go on would.
        while child.expect_exact([b"\nOption? : ", pexpect.EOF]) == 0:
            console += child.before + child.after
            child.send(b"e")
        child.close()
        return console + child.before, child.exitstatus
