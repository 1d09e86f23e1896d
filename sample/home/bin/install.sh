#!/bin/sh
# Runs once after unpacking. Paths are taken from where the script lies (<tmp>/home/bin), so
# it works wherever the archive was unpacked.
bin_dir=$(cd "$(dirname "$0")" && pwd)
tmp_dir=${bin_dir%/home/bin}
echo "@VERSION@" > "$tmp_dir/sample-installed"
echo "Sample application @VERSION@: install script done"
