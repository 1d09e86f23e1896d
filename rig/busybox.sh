#!/bin/sh
# Builds a static PowerPC busybox (with the rx applet, which Debian's own build leaves out)
# from Debian's busybox source package of the given version.
# Usage: busybox.sh WORKDIR OUTDIR VERSION
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$1 out=$2 version=$3
jobs=${RIG_JOBS:-2}

rm -rf "$work" && mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
# A list and state of its own: the machine's apt lists stay as they are.
apt_opts="-o Dir::Etc::SourceList=$here/deb-src.list -o Dir::Etc::SourceParts=/nonexistent
  -o Dir::State::Lists=$work/apt/lists -o Dir::Cache=$work/apt/cache -o APT::Sandbox::User=root"
apt-get -q $apt_opts update >/dev/null
(cd "$work/src" && apt-get -q $apt_opts source "busybox=$version" >/dev/null)
src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'busybox-*' | head -n 1)

export SOURCE_DATE_EPOCH=0 KCONFIG_NOTIMESTAMP=1
make -s -C "$src" defconfig >/dev/null
while IFS== read -r key value; do
  case "$key" in CONFIG_*) ;; *) continue ;; esac
  sed -i -e "/^$key=/d" -e "/^# $key is not set/d" "$src/.config"
  if [ "$value" = n ]; then echo "# $key is not set"; else echo "$key=$value"; fi >> "$src/.config"
done < "$here/busybox.config"
yes '' | make -s -C "$src" oldconfig >/dev/null
grep -qx 'CONFIG_RX=y' "$src/.config" && grep -qx 'CONFIG_STATIC=y' "$src/.config"
# The compiler's warnings about busybox's own code go to a log, shown only when the build fails.
if ! nice -n 10 make -s -C "$src" CROSS_COMPILE=powerpc-linux-gnu- -j"$jobs" busybox >"$work/make.log" 2>&1; then
  tail -n 40 "$work/make.log" >&2
  exit 1
fi
mkdir -p "$out"
cp "$src/busybox" "$out/busybox"
cp "$src/.config" "$out/busybox.config"
