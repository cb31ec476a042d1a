#!/usr/bin/env bash
# Builds the sandbox root file system fixture from busybox-static into the folder $1:
# bin/ with the applets, etc/resolv.conf, dev/, tmp/. Prints nothing; exits non-zero on failure.
set -euo pipefail
root=$1
busybox=$(command -v busybox || echo /bin/busybox)
mkdir -p "$root"/bin "$root"/etc "$root"/dev "$root"/tmp "$root"/usr/bin "$root"/sbin
cp "$busybox" "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done
: > "$root/etc/resolv.conf"
echo "root:x:0:0:root:/:/bin/sh" > "$root/etc/passwd"
echo "root:x:0:" > "$root/etc/group"
chmod 1777 "$root/tmp"
