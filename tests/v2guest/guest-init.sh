#!/bin/busybox sh
# The guest's first process (from the initramfs): loads the modules, assembles a root from the
# shares listed by the host in the io share, and hands over to the host's command in it.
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
  if [ "$kind" = overlay ]; then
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
exec switch_root /newroot /qo-guest-stage2
