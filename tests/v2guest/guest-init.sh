#!/bin/busybox sh
# The guest's first process (from the initramfs): loads the modules, assembles a root from the
# shares listed by the host in the io share, and hands over to the host's command in it: directly,
# or as a service of systemd booted as the first process when the io share's "boot" says systemd.
/bin/busybox --install -s /bin
export PATH=/bin

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo 4 >/proc/sys/kernel/printk
while read -r module; do
  insmod "/modules/$module" 2>/dev/null
done </modules.list

fail() {
  echo "guest-init: $*"
  echo o >/proc/sysrq-trigger
  sleep 60
}

mount -t tmpfs -o mode=0755 root /newroot || fail "no root tmpfs"
cd /newroot
ln -s usr/bin bin
ln -s usr/sbin sbin
ln -s usr/lib lib
ln -s usr/lib64 lib64
mkdir -p proc sys dev tmp run root var qo-guest
# The scratch file systems first: a shared checkout may live below /tmp.
mount -t tmpfs -o mode=1777 tmpfs tmp
mount -t tmpfs -o mode=0755 tmpfs run
mount -t tmpfs -o mode=0755 tmpfs var
mkdir -p var/lib var/log var/tmp var/cache
mount -t tmpfs -o mode=0700 tmpfs root
NINEP=trans=virtio,version=9p2000.L,msize=512000,cache=none
mount -t 9p -o "$NINEP" qoio /newroot/qo-guest || fail "the io share does not mount"
while read -r tag path kind; do
  mkdir -p "/newroot$path"
  if [ "$kind" = unpack ]; then
    tar -xf "/newroot/qo-guest/$tag" -C "/newroot$path" || fail "$tag does not unpack"
  elif [ "$kind" = overlay ]; then
    mkdir -p "/lower/$tag" "/upper/$tag"
    mount -t 9p -o "$NINEP,ro" "$tag" "/lower/$tag" || fail "share $tag does not mount"
    mount -t tmpfs tmpfs "/upper/$tag"
    mkdir -p "/upper/$tag/data" "/upper/$tag/work"
    mount -t overlay -o "lowerdir=/lower/$tag,upperdir=/upper/$tag/data,workdir=/upper/$tag/work" \
      overlay "/newroot$path" || fail "no overlay on $path"
  else
    mount -t 9p -o "$NINEP,ro" "$tag" "/newroot$path" || fail "share $tag does not mount"
  fi
done </newroot/qo-guest/shares

mount -t cgroup2 -o nsdelegate,memory_recursiveprot cgroup2 /sys/fs/cgroup
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
mount --move /dev /newroot/dev
hostname qo-guest

cat >/newroot/qo-guest-stage2 <<'EOF'
#!/bin/sh
/qo-guest/command
echo $? >/qo-guest/status
sync
echo o >/proc/sysrq-trigger
sleep 60
EOF
chmod 0755 /newroot/qo-guest-stage2
[ "$(cat /newroot/qo-guest/boot 2>/dev/null)" = systemd ] || exec switch_root /newroot /qo-guest-stage2

# As a host boots: systemd as the first process, here into a target that is basic.target plus the
# command as a service. Written into /etc's writable overlay: the host's /etc is untouched.
units=/newroot/etc/systemd/system
cat >"$units/qo-guest.target" <<'EOF'
[Unit]
Description=Guest command
Requires=basic.target qo-guest.service
After=basic.target
AllowIsolate=yes
EOF
cat >"$units/qo-guest.service" <<'EOF'
[Unit]
Description=Guest command
After=basic.target
[Service]
Type=oneshot
ExecStart=/qo-guest-stage2
StandardInput=null
StandardOutput=tty
StandardError=tty
TTYPath=/dev/console
EOF
ln -sf qo-guest.target "$units/default.target"
# What a booted host runs but the command does not need: each takes seconds under emulation, and
# the timers would start maintenance (apt, man-db, fstrim) in the middle of a test.
for unit in apt-daily-upgrade.timer apt-daily.timer dpkg-db-backup.timer e2scrub_all.timer \
  fstrim.timer man-db.timer systemd-tmpfiles-clean.timer systemd-firstboot.service \
  systemd-repart.service systemd-pcrphase.service systemd-pcrphase-sysinit.service \
  systemd-binfmt.service proc-sys-fs-binfmt_misc.automount systemd-pstore.service \
  systemd-timesyncd.service systemd-random-seed.service systemd-machine-id-commit.service \
  systemd-modules-load.service systemd-sysusers.service systemd-update-utmp.service \
  systemd-journal-flush.service sys-kernel-debug.mount sys-kernel-tracing.mount \
  sys-kernel-config.mount sys-fs-fuse-connections.mount dev-hugepages.mount ldconfig.service \
  systemd-hwdb-update.service systemd-journal-catalog-update.service \
  systemd-update-done.service systemd-fsck-root.service systemd-remount-fs.service; do
  ln -sf /dev/null "$units/$unit"
done
exec switch_root /newroot /lib/systemd/systemd
