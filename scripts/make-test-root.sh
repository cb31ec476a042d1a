#!/usr/bin/env bash
# Builds the real Debian 12 root that the real-program tests and benchmarks run in, once per
# machine, with mmdebstrap from this host's configured apt sources, into the folder $1 (default
# /var/cache/qo-sandboxd-test-root, outside every checkout). Does nothing when the folder already
# holds a finished root with the same package list; a build cut short leaves only a scratch folder
# beside it, removed by the next run. Prints the root's path on standard output. Run as root.
set -euo pipefail
root=${1:-/var/cache/qo-sandboxd-test-root}
packages=python3,gcc,libc6-dev,procps,curl,chromium-headless-shell
stamp=.qo-test-root

if [ "$(cat "$root/$stamp" 2>/dev/null)" = "$packages" ]; then
  echo "$root"
  exit 0
fi

# The same mirrors apt uses on this host, so a machine behind a local mirror builds from it too.
sources=()
if grep -qs '^[[:space:]]*deb' /etc/apt/sources.list; then sources+=(/etc/apt/sources.list); fi
for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && sources+=("$file")
done
if [ ${#sources[@]} -eq 0 ]; then
  echo "make-test-root: no apt sources configured on this host" >&2
  exit 1
fi

# mmdebstrap mounts /proc and devices inside the root while it installs, and can leave one mounted
# when something still used it at the end (or when it was cut short).
unmount_below() {
  awk -v top="$1" '$5 == top || index($5, top "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r | while read -r target; do
    umount -l -- "$target" || true
  done
}

remove() {
  if [ -d "$1" ]; then
    unmount_below "$1"
    rm -rf --one-file-system -- "$1"
  fi
}

scratch="$root.partial"
remove "$scratch"
mkdir -p "$(dirname "$root")"
mmdebstrap --quiet --mode=root --variant=apt --include="$packages" \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  bookworm "$scratch" "${sources[@]}" >&2
unmount_below "$scratch"
# mmdebstrap leaves this host's resolver file in the root; sandboxes get their own.
: > "$scratch/etc/resolv.conf"
echo "$packages" > "$scratch/$stamp"
remove "$root"
mv "$scratch" "$root"
echo "$root"
