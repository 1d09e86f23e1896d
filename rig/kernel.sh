#!/bin/sh
# Builds the rig's kernel from Debian's linux-source-6.1: mpc85xx_defconfig plus kernel.config.
# Usage: kernel.sh WORKDIR OUTDIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$1 out=$2
export ARCH=powerpc CROSS_COMPILE=powerpc-linux-gnu-
# Fixed stamps, so the same inputs give the same vmlinux.
export KBUILD_BUILD_TIMESTAMP='Thu Jan  1 00:00:00 UTC 1970' KBUILD_BUILD_USER=rig \
       KBUILD_BUILD_HOST=rig KBUILD_BUILD_VERSION=1 SOURCE_DATE_EPOCH=0
jobs=${RIG_JOBS:-2}

rm -rf "$work" && mkdir -p "$work"
tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$work"
src=$work/linux-source-6.1
obj=$work/obj
make -s -C "$src" O="$obj" mpc85xx_defconfig
"$src/scripts/kconfig/merge_config.sh" -m -O "$obj" "$obj/.config" "$here/kernel.config" >/dev/null
make -s -C "$src" O="$obj" olddefconfig

# Every option asked for must have survived olddefconfig's dependency resolution.
grep -E '^(CONFIG_[A-Z0-9_]+=.*|# CONFIG_[A-Z0-9_]+ is not set)$' "$here/kernel.config" |
while IFS= read -r line; do
  if ! grep -qxF "$line" "$obj/.config"; then
    echo "kernel.sh: option not in the final configuration: $line" >&2
    exit 1
  fi
done

nice -n 10 make -s -C "$src" O="$obj" -j"$jobs" vmlinux
mkdir -p "$out"
cp "$obj/.config" "$out/kernel.config"
"${CROSS_COMPILE}strip" -o "$out/vmlinux" "$obj/vmlinux"
