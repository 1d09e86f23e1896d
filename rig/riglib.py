"""The rig's build products: their inputs, the cache they are kept in, and the initramfs writer.

Each product lives in CACHE/NAME-HASH/, HASH being the SHA-256 of everything it is made from
(the recipe script, its configuration, the Debian package versions used), so a changed input
builds anew and an unchanged one is found in place."""

import hashlib
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

RIG = pathlib.Path(__file__).resolve().parent
SOURCE = RIG.parent
CACHE = pathlib.Path(os.environ.get("IMGMGR_RIG_CACHE", pathlib.Path.home() / ".cache" / "imgmgr-rig"))

TOOLCHAIN = ["gcc-12-powerpc-linux-gnu", "binutils-powerpc-linux-gnu", "libc6-dev-powerpc-cross"]
# The flash partitions, in the order the init attaches them.
PARTITIONS = ["uboot", "ubootenv", "devicetree", "kernel", "rfs", "rescue", "onie"]


def package_version(name):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True, text=True)
    if result.returncode != 0 or not result.stdout:
        raise RuntimeError(f"package {name} is not installed (run scripts/setup)")
    return result.stdout


def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        data = part if isinstance(part, bytes) else str(part).encode()
        h.update(len(data).to_bytes(8, "big") + data)
    return h.hexdigest()[:16]


def tree_digest(root):
    root = pathlib.Path(root)
    parts = []
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root).as_posix()
        mode = path.lstat().st_mode & 0o777
        parts += [rel, oct(mode), path.read_bytes() if path.is_file() else b"dir"]
    return digest(*parts)


def toolchain():
    return [f"{p}={package_version(p)}" for p in TOOLCHAIN]


def busybox_version():
    result = subprocess.run(["dpkg-query", "-W", "-f=${source:Version}", "busybox-static"], capture_output=True,
                            text=True)
    if result.returncode != 0 or not result.stdout:
        raise RuntimeError("package busybox-static is not installed (run scripts/setup)")
    return result.stdout


def kernel_dir():
    key = digest((RIG / "kernel.sh").read_bytes(), (RIG / "kernel.config").read_bytes(),
                 package_version("linux-source-6.1"), *toolchain())
    return CACHE / f"kernel-{key}"


def busybox_dir():
    key = digest((RIG / "busybox.sh").read_bytes(), (RIG / "busybox.config").read_bytes(),
                 (RIG / "deb-src.list").read_bytes(), busybox_version(), *toolchain())
    return CACHE / f"busybox-{key}"


def initramfs_dir():
    key = digest((RIG / "riglib.py").read_bytes(), tree_digest(RIG / "rootfs"),
                 (busybox_dir() / "busybox").read_bytes() if (busybox_dir() / "busybox").exists() else b"",
                 package_version("qemu-user"))
    return CACHE / f"initramfs-{key}"


def products():
    """Paths of the cached products, or None when any is missing."""
    kernel = kernel_dir() / "vmlinux"
    rootfs = initramfs_dir() / "rootfs.cpio"
    if kernel.exists() and rootfs.exists():
        return {"kernel": kernel, "initramfs": rootfs}
    return None


class Cpio:
    """A newc archive written entry by entry with fixed owners and times, so equal inputs give
    equal bytes."""

    def __init__(self):
        self.data = bytearray()
        self.ino = 1

    def _entry(self, name, mode, body=b"", rdev=(0, 0)):
        fields = [self.ino, mode, 0, 0, 1, 0, len(body), 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
        self.ino += 1
        header = b"070701" + b"".join(b"%08X" % f for f in fields)
        self.data += header + name.encode() + b"\0"
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += body
        self.data += b"\0" * (-len(self.data) % 4)

    def directory(self, name, mode=0o755):
        self._entry(name, 0o040000 | mode)

    def file(self, name, body, mode=0o644):
        self._entry(name, 0o100000 | mode, body)

    def symlink(self, name, target):
        self._entry(name, 0o120000 | 0o777, target.encode())

    def char_device(self, name, major, minor, mode=0o600):
        self._entry(name, 0o020000 | mode, rdev=(major, minor))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        self.data += b"\0" * (-len(self.data) % 512)
        return bytes(self.data)


def make_initramfs(busybox, out):
    """The rig's root filesystem: busybox and its applet names (except those a script of
    rootfs/ stands for), rootfs/, and the mount points the init uses. The boot program is added
    at each power-up."""
    applets = subprocess.run(["qemu-ppc", str(busybox), "--list-full"], capture_output=True, text=True,
                             check=True).stdout.split()
    archive = Cpio()
    dirs = {"bin", "sbin", "usr", "usr/bin", "usr/sbin", "dev", "proc", "sys", "tmp", "user", "mnt", "mnt/usb",
            "rig", "lib", "root", "etc"}
    own = {p.relative_to(RIG / "rootfs").as_posix(): p for p in (RIG / "rootfs").rglob("*") if p.is_file()}
    for name in own:
        parts = name.split("/")[:-1]
        dirs.update("/".join(parts[:i]) for i in range(1, len(parts) + 1))
    for d in sorted(dirs):
        archive.directory(d)
    archive.char_device("dev/console", 5, 1)
    archive.file("bin/busybox", pathlib.Path(busybox).read_bytes(), 0o755)
    replaced = {name.split("/")[-1] for name in own}
    for name, path in sorted(own.items()):
        archive.file(name, path.read_bytes(), path.stat().st_mode & 0o777)
    for applet in sorted(applets):
        if applet in own or applet.split("/")[-1] in replaced or applet == "bin/busybox" or applet == "linuxrc":
            continue
        archive.symlink(applet, "/bin/busybox")
    pathlib.Path(out).write_bytes(archive.finish())


def boot_program_archive(imgmgr):
    archive = Cpio()
    archive.file("bin/imgmgr", pathlib.Path(imgmgr).read_bytes(), 0o755)
    return archive.finish()


def build_stage(name, out, command):
    """Runs a recipe into a scratch directory beside the cache entry and moves it in place when
    it succeeded, so a cut build never leaves a product that looks finished."""
    if out.exists():
        print(f"rig build: {name}: cached in {out}")
        return 0.0
    CACHE.mkdir(parents=True, exist_ok=True)
    work = CACHE / f"work-{name}"
    scratch = pathlib.Path(tempfile.mkdtemp(prefix=f"{out.name}.", dir=CACHE))
    print(f"rig build: {name}: building into {out}", flush=True)
    start = time.monotonic()
    try:
        command(work, scratch)
        scratch.rename(out)
    finally:
        if scratch.exists():
            shutil.rmtree(scratch)
    seconds = time.monotonic() - start
    print(f"rig build: {name}: built in {seconds:.0f} s", flush=True)
    return seconds


def build(keep_work=False):
    def run(script, *extra):
        return lambda work, out: subprocess.run(["sh", str(RIG / script), str(work), str(out), *extra], check=True)

    build_stage("kernel", kernel_dir(), run("kernel.sh"))
    build_stage("busybox", busybox_dir(), run("busybox.sh", busybox_version()))
    build_stage("initramfs", initramfs_dir(),
                lambda work, out: make_initramfs(busybox_dir() / "busybox", out / "rootfs.cpio"))
    if not keep_work:
        for name in ("kernel", "busybox"):
            shutil.rmtree(CACHE / f"work-{name}", ignore_errors=True)
    # Products of earlier inputs are never used again.
    current = {kernel_dir(), busybox_dir(), initramfs_dir()}
    for stale in CACHE.glob("*-*"):
        if stale.name.split("-")[0] in ("kernel", "busybox", "initramfs") and stale not in current:
            shutil.rmtree(stale, ignore_errors=True)
    return products()
