#!/usr/bin/env bash
# What an operator does with the Debian package on a host booted with systemd, which makes / a
# shared mount: install it, have `systemctl start` return once the daemon serves, run sandboxes with
# limits as root and as a member of the group qo-sandbox (anyone else is refused), see a kill -9 of
# the daemon followed by a restart that runs again, stop the service with a run in progress and
# purge the package, after which the mount table is as before and no run cgroup is left.
# Runs as root inside the guest of `guest.sh run --systemd` (never on a real host: it installs and
# purges the package and adds users):
#   systemd-service.sh DEB_DIR
set -uo pipefail
deb_dir=$1
UNIT=qo-sandboxd.service
ADDRESS_FILE=/var/lib/qo-sandboxd/SandboxdAddr
ROOTFS=/srv/qo-rootfs
MEMBER=qo-member
STRANGER=qo-stranger
# The daemon's sandbox network namespace stays, with the bind of /run/netns that holds it, after
# the service stops and after a purge (README: "Install as a service"); any other new mount is a
# leak.
KEPT_MOUNTS='^/run/netns( |/sb_br_ns )'

failures=0
started=$(date +%s)
say() { echo "[$(($(date +%s) - started))s] $*"; }
pass() { say "ok: $*"; }
fail() {
  say "FAILED: $*"
  failures=$((failures + 1))
}
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# A step the later ones build on: the rest would only repeat its failure.
need() {
  check "$@" && return
  daemon_log
  say "stopping early: $failures failed"
  exit 1
}
daemon_log() {
  echo "--- journal of $UNIT (last 15 lines)"
  journalctl -u "$UNIT" --no-pager -n 15 -o short-monotonic 2>&1
  echo "---"
}
# Waits up to SECONDS for COMMAND to succeed, once a second.
wait_for() {
  local seconds=$1
  shift
  local deadline=$(($(date +%s) + seconds))
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 1
  done
}

# Mount point, file-system type and source of every mount of this namespace (the one systemd and
# the service live in), sorted; ids and options change without anything being left behind.
mount_table() {
  sed 's/ - / /' /proc/self/mountinfo | awk '{ print $5, $(NF - 2), $(NF - 1) }' | sort
}
same_mounts() {
  local now
  now=$(mount_table | grep -vE "$KEPT_MOUNTS")
  [ "$now" = "$mounts_before" ] && return
  diff <(echo "$mounts_before") <(echo "$now") | sed -n 's/^[<>] /  mount table changed: &/p'
  return 1
}
# Run groups are named after the run's first process; nothing else on this host makes a cgroup
# with a numeric name.
run_groups() { find /sys/fs/cgroup -mindepth 1 -type d -regex '.*/[0-9]+' 2>/dev/null; }
no_run_group() {
  local left
  left=$(run_groups)
  [ -z "$left" ] && return
  echo "$left" | sed 's/^/  run group left: /'
  return 1
}

main_pid() { systemctl show -p MainPID --value "$UNIT"; }
active() { [ "$(systemctl show -p ActiveState --value "$UNIT")" = active ]; }
health() { [ "$(qo-sandbox health 2>&1)" = SERVING ]; }
# One run with a memory and a CPU limit; its client's output is shown, and the daemon's log when it
# fails. Prefix: how to run the client (as another user).
# The program's output comes back on the client's standard output, the outcome and the statistics
# on its standard error (--stats).
limited_run() {
  local output stats status
  stats=$(mktemp)
  output=$("$@" qo-sandbox run --stats --rootfs "$ROOTFS" --memory-limit 64M --cpu-quota 0.5 \
    --timeout 300 -- /bin/sh -c 'echo hello from the sandbox' 2>"$stats" </dev/null)
  status=$?
  echo "$output" | sed 's/^/  client output: /'
  sed 's/^/  client stats: /' "$stats"
  if [ "$status" -ne 0 ] || [ "$output" != "hello from the sandbox" ] ||
    ! grep -qx success "$stats" || ! grep -q '^max_memory_usage_bytes: [1-9]' "$stats" ||
    ! grep -q '^total_cpu_throttled_time_nano: ' "$stats"; then
    rm -f "$stats"
    daemon_log
    return 1
  fi
  rm -f "$stats"
}
as_member() { setpriv --reuid="$MEMBER" --regid="$MEMBER" --init-groups "$@"; }
as_stranger() { setpriv --reuid="$STRANGER" --regid="$STRANGER" --init-groups "$@"; }
refused() {
  local output status
  output=$(as_stranger qo-sandbox run --rootfs "$ROOTFS" -- /bin/true 2>&1 </dev/null)
  status=$?
  echo "$output" | sed 's/^/  client: /'
  # The client's exit code for an answer outside the run statuses; status 7: permission denied.
  [ "$status" -eq 70 ] && grep -q 'gRPC status 7: permission denied' <<<"$output"
}
# Starts a run that lasts until it is killed, its client in the background ($client), and waits
# for its cgroup.
has_run_group() { [ -n "$(run_groups)" ]; }
start_long_run() {
  qo-sandbox run --rootfs "$ROOTFS" --memory-limit 64M --cpu-quota 0.5 -- /bin/sleep 100000 \
    </dev/null >/dev/null 2>&1 &
  client=$!
  wait_for 120 has_run_group
}
process_name_is_the_daemons() {
  local pid comm line
  pid=$(main_pid)
  comm=$(ps -o comm= -p "$pid")
  line=$(systemctl status "$UNIT" --no-pager 2>&1 | grep 'Main PID:')
  echo "  ps: $comm; systemctl status: ${line# *}"
  [ "$comm" = qo-sandboxd ] && grep -q "Main PID: $pid (qo-sandboxd)" <<<"$line"
}

say "guest up $(cut -d' ' -f1 /proc/uptime) s after boot; systemd $(systemctl --version | head -n 1)"
need "systemd is the first process" test "$(cat /proc/1/comm)" = systemd
need "systemd made / a shared mount" test "$(findmnt -n -o PROPAGATION /)" = shared

# The host this guest borrows /usr and /etc from is a container image: a Debian host has no
# policy-rc.d forbidding services to start, and its name server must not be relayed to.
rm -f /usr/sbin/policy-rc.d
echo 'nameserver 127.0.0.1' >/etc/resolv.conf
mkdir -p /var/lib/apt/lists/partial /var/cache/apt/archives/partial /var/log/apt
# The runs' root: busybox with the few applets they use (the fixture of tests/support links every
# applet, a process each, which takes minutes emulated).
mkdir -p "$ROOTFS"/bin "$ROOTFS"/etc "$ROOTFS"/dev "$ROOTFS"/tmp
cp "$(command -v busybox)" "$ROOTFS/bin/busybox"
ln -s busybox "$ROOTFS/bin/sh"
ln -s busybox "$ROOTFS/bin/sleep"
: >"$ROOTFS/etc/resolv.conf"
echo "root:x:0:0:root:/:/bin/sh" >"$ROOTFS/etc/passwd"
echo "root:x:0:" >"$ROOTFS/etc/group"
useradd --no-create-home --shell /usr/sbin/nologin "$MEMBER"
useradd --no-create-home --shell /usr/sbin/nologin "$STRANGER"
mounts_before=$(mount_table | grep -vE "$KEPT_MOUNTS")

deb=$(ls "$deb_dir"/qo-sandboxd_*.deb)
need "one package to install ($deb)" test "$(wc -w <<<"$deb")" -eq 1
need "dpkg -i" dpkg -i "$deb"
need "the installation started the service" active
need "group qo-sandbox exists" getent group qo-sandbox
need "$MEMBER joins qo-sandbox" usermod -a -G qo-sandbox "$MEMBER"

need "systemctl stop" systemctl stop "$UNIT"
rm -f "$ADDRESS_FILE"
need "systemctl start" systemctl start "$UNIT"
# Type=notify: start returns once the daemon said it is ready, after writing its address file.
check "the address file is there when systemctl start returns" test -s "$ADDRESS_FILE"
check "health answers SERVING" wait_for 30 health
check "the process is called qo-sandboxd in ps and systemctl status" process_name_is_the_daemons

check "a run with memory and CPU limits as root" limited_run
check "a run with memory and CPU limits as a member of qo-sandbox" limited_run as_member
check "a user outside qo-sandbox is refused" refused

restarts=$(systemctl show -p NRestarts --value "$UNIT")
killed=$(main_pid)
check "a long run's cgroup appears" start_long_run
say "kill -9 $killed, a run in progress"
kill -9 "$killed"
restarted() { active && [ "$(main_pid)" != 0 ] && [ "$(main_pid)" != "$killed" ]; }
need "systemd restarts the daemon" wait_for 180 restarted
check "one restart is counted" test "$(systemctl show -p NRestarts --value "$UNIT")" -eq $((restarts + 1))
wait "$client"
check "the killed instance's run group is gone" wait_for 60 no_run_group
check "health answers SERVING after the restart" wait_for 30 health
check "a run with limits after the restart" limited_run

check "a long run's cgroup appears" start_long_run
need "systemctl stop with a run in progress" systemctl stop "$UNIT"
wait "$client"
check "the service is stopped" bash -c '! systemctl is-active --quiet qo-sandboxd.service'
check "after stop: no mount left" same_mounts
check "after stop: no run group left" no_run_group

need "apt-get purge" apt-get purge -y -q qo-sandboxd
check "the package is gone" bash -c '! dpkg -s qo-sandboxd >/dev/null 2>&1'
check "the unit is gone" bash -c '[ "$(systemctl show -p LoadState --value qo-sandboxd.service)" != loaded ]'
check "purge removed /var/lib/qo-sandboxd" test ! -e /var/lib/qo-sandboxd
check "after purge: no mount left" same_mounts
check "after purge: no run group left" no_run_group

if [ "$failures" -ne 0 ]; then
  daemon_log
  say "systemd service checks: $failures failed"
  exit 1
fi
say "systemd service checks: all passed"
