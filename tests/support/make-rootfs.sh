#!/usr/bin/env bash
# Builds the sandbox root file system fixture from busybox-static into the folder $1:
# bin/ with the applets, etc/resolv.conf, passwd and group (root and nobody), dev/, proc/, tmp/.
# Prints nothing; exits non-zero on failure.
set -euo pipefail
root=$1
busybox=$(command -v busybox || echo /bin/busybox)
mkdir -p "$root"/bin "$root"/etc "$root"/dev "$root"/proc "$root"/tmp "$root"/usr/bin "$root"/sbin
cp "$busybox" "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done
: > "$root/etc/resolv.conf"
printf '%s\n' "root:x:0:0:root:/:/bin/sh" "nobody:x:65534:65534:nobody:/:/bin/sh" > "$root/etc/passwd"
printf '%s\n' "root:x:0:" "nogroup:x:65534:" > "$root/etc/group"
chmod 1777 "$root/tmp"
