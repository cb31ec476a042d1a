#!/usr/bin/env bash
# Checks the Debian package as an operator gets it (as root): scripts/package.sh builds it from a
# clean clone of the committed tree; its file list and Depends; lintian without errors; then, in a
# scratch root made of this host's own files under an overlay (private mount namespace, nothing
# written to the host), it installs, reinstalls, is removed and purged. There no systemd runs, as
# in a chroot: the unit must be enabled but not started, the group qo-sandbox must exist, and
# systemd-analyze verify must accept the installed unit. The daemon itself is never started.
#   bash tests/package/check-package.sh [DEB]     (DEB: check this package instead of building one)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/qo-package-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "ok: $*"; }
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

if [ $# -ge 1 ]; then
  deb=$(realpath "$1")
else
  git clone -q --no-local "$root" "$work/clone"
  deb=$(bash "$work/clone/scripts/package.sh" "$work/out")
fi
name=$(basename "$deb")
check "file name $name" bash -c "[[ $name =~ ^qo-sandboxd_[0-9][^_]*_$(dpkg --print-architecture)\.deb$ ]]"

contents=$(dpkg-deb -c "$deb")
for path in ./usr/sbin/qo-sandboxd ./usr/bin/qo-sandbox ./lib/systemd/system/qo-sandboxd.service \
  ./usr/share/qo-sandboxd/sandbox.proto ./usr/share/doc/qo-sandboxd/copyright \
  ./usr/share/doc/qo-sandboxd/changelog.gz; do
  check "dpkg-deb -c lists $path" grep -q " $path\$" <<<"$contents"
done
check "every file belongs to root" bash -c '! grep -v " root/root " <<<"$1"' _ "$contents"
depends=$(dpkg-deb -f "$deb" Depends | sed 's/ ([^)]*)//g; s/, /\n/g')
for package in libc6 libgrpc++1.51 libprotobuf32 libspdlog1.10-fmt9 libseccomp2 libnftnl11 libmnl0 iptables passwd; do
  check "Depends names $package" grep -qxF "$package" <<<"$depends"
done

lintian_out=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1) && lintian_rc=0 || lintian_rc=$?
[ -z "$lintian_out" ] || echo "$lintian_out"
check "lintian finds no error" test "$lintian_rc" -eq 0

# The scratch root: the host's root file system under an overlay whose changes go to a tmpfs.
cp "$deb" "$work/pkg.deb"
unshare --mount --propagation private bash -s "$work" <<'SCRATCH' && scratch_rc=0 || scratch_rc=$?
set -euo pipefail
work=$1
failures=0
pass() { echo "ok: $*"; }
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
layers=$work/layers
mkdir "$layers"
mount -t tmpfs tmpfs "$layers"
mkdir "$layers/upper" "$layers/work" "$layers/root"
r=$layers/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$r"
mount --rbind /dev "$r/dev"
mount -t proc proc "$r/proc"
# As in a fresh chroot: no running systemd, no runtime state.
mount -t tmpfs tmpfs "$r/run"
mount -t tmpfs tmpfs "$r/tmp"
cp "$work/pkg.deb" "$r/tmp/pkg.deb"
# Every systemctl call is recorded before it runs (deb-systemd-helper uses it offline to enable).
mkdir -p "$r/tmp/bin"
printf '#!/bin/sh\necho "$*" >>/tmp/systemctl-calls\nexec /bin/systemctl "$@"\n' >"$r/tmp/bin/systemctl"
chmod +x "$r/tmp/bin/systemctl"
in_root() { chroot "$r" env PATH=/tmp/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

check "dpkg -i into the scratch root" in_root dpkg -i /tmp/pkg.deb
for path in /usr/sbin/qo-sandboxd /usr/bin/qo-sandbox; do
  check "$path is executable" test -x "$r$path"
    check "$path finds all its libraries" bash -c '! chroot "$1" ldd "$2" | grep -q "not found"' _ "$r" "$path"
done
check "the client runs" bash -c 'chroot "$1" qo-sandbox --help | grep -q "qo-sandbox \[--addr HOST:PORT\] health"' _ "$r"
group=$(in_root getent group qo-sandbox || true)
check "group qo-sandbox exists" test -n "$group"
check "qo-sandbox is a system group ($group)" test "$(cut -d: -f3 <<<"$group")" -lt 1000
link=$r/etc/systemd/system/multi-user.target.wants/qo-sandboxd.service
check "the unit is enabled" test "$(readlink "$link")" = /lib/systemd/system/qo-sandboxd.service
no_service_action() {
  ! grep -qwE 'start|restart|try-restart|reload-or-restart|stop' "$r/tmp/systemctl-calls" 2>/dev/null
}
check "nothing was started (no systemctl start)" no_service_action
check "no daemon ran (no pid file)" test ! -e "$r/var/lib/qo-sandboxd/sandboxd.pid"
check "systemd-analyze verify accepts the installed unit" \
  in_root systemd-analyze verify /lib/systemd/system/qo-sandboxd.service

check "dpkg -i again (reinstall)" in_root dpkg -i /tmp/pkg.deb
check "the unit stays enabled" test -L "$link"
check "dpkg -r" in_root dpkg -r qo-sandboxd
check "the daemon is gone" test ! -e "$r/usr/sbin/qo-sandboxd"
check "the unit is no longer enabled" test ! -e "$link"
mkdir -p "$r/var/lib/qo-sandboxd" "$r/var/log/qo-sandboxd"
check "dpkg -P" in_root dpkg -P qo-sandboxd
check "purge removes the state and log folders" \
  test ! -e "$r/var/lib/qo-sandboxd" -a ! -e "$r/var/log/qo-sandboxd"
check "the group stays after purge" bash -c 'chroot "$1" getent group qo-sandbox >/dev/null' _ "$r"
check "nothing was started or stopped (no systemctl start or stop)" no_service_action
[ ! -e "$r/tmp/systemctl-calls" ] || sed 's/^/systemctl calls: /' "$r/tmp/systemctl-calls"
exit "$failures"
SCRATCH
check "scratch root checks" test "$scratch_rc" -eq 0

if [ "$failures" -ne 0 ]; then
  echo "package checks: $failures failed" >&2
  exit 1
fi
echo "package checks: all passed"
