# Helpers of the rig's init and its programs: records for the host, and the power-off.

# rig_param NAME: the value of NAME=... on the kernel command line.
rig_param() {
  for word in $(cat /proc/cmdline); do
    case $word in "$1"=*) echo "${word#*=}"; return ;; esac
  done
}

# rig_json TEXT: TEXT as a JSON string.
rig_json() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')"
}

# rig_record FIELDS: appends one record (FIELDS without braces) to what the host reads back.
rig_record() {
  [ -w /rig/records.jsonl ] || return 0
  printf '{%s}\n' "$1" >> /rig/records.jsonl
}

# rig_stub PROG ARGS...: the record of a switch program being asked to do something.
rig_stub() {
  prog=$1; shift
  args=""
  for a in "$@"; do args="$args${args:+,}$(rig_json "$a")"; done
  rig_record "\"kind\":\"stub\",\"prog\":$(rig_json "$prog"),\"args\":[$args]"
}

# The board's clock and system time at power-off, then everything on disk, then off.
rig_power_off() {
  rig_record "\"kind\":\"clock\",\"system\":$(date -u +%s)"
  sync
  busybox umount /user /mnt/usb 2>/dev/null
  sync
  rig_record '"kind":"off"'
  busybox umount /rig 2>/dev/null
  if [ "${1-}" = reboot ]; then busybox reboot -f; else busybox poweroff -f; fi
  sleep 5
}

rig_fail() {
  echo "rig init: $*" >&2
  rig_record "\"kind\":\"rig-error\",\"error\":$(rig_json "$*")"
  rig_power_off
}
