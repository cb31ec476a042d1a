#!/usr/bin/env bash
# Boots a Debian kernel with only the unified cgroup hierarchy (version 2) under qemu and runs one
# command in it, so that the daemon's cgroup-v2 paths are exercised on a real kernel even on hosts
# whose controllers are bound to version 1.
#
#   guest.sh prepare                  fetch the kernel and build the initramfs (idempotent)
#   guest.sh run [--systemd] [--share DIR]... [--cd DIR] -- COMMAND...
#
# The guest's root is a tmpfs with the host's /usr and /etc shared read-only over virtio 9p, each
# under a writable tmpfs overlay, and every --share DIR at its own path (read-only). COMMAND runs
# as root in the guest with the host's PATH-style tools; its output goes to this script's output
# and its exit status becomes this script's. The guest has no network device at all.
# With --systemd the guest boots systemd as its first process, as a host does (which makes / a
# shared mount), and COMMAND runs as a service once basic.target is reached; the guest then gets
# a copy of the host's dpkg database, so that packages can be installed and removed in it.
#
# QO_GUEST_DIR chooses where the kernel and initramfs are kept (default
# /var/cache/qo-sandboxd-guest); QO_GUEST_TIMEOUT bounds one boot in seconds (default 900).
set -euo pipefail

GUEST_DIR=${QO_GUEST_DIR:-/var/cache/qo-sandboxd-guest}
TIMEOUT=${QO_GUEST_TIMEOUT:-900}
SELF_DIR=$(cd "$(dirname "$0")" && pwd)

# Modules the guest loads (with their dependencies): file sharing, overlays, and what the daemon's
# network set-up needs (bridge, veth, iptables with NAT and conntrack on both back ends, and the
# network policy's nftables expressions: conntrack marks, rejects, and the deletion of a run's
# flows over conntrack netlink). A host loads these on demand; the guest has no modprobe for that.
MODULES=(crc32c_generic 9p 9pnet 9pnet_virtio netfs fscache overlay virtio_pci virtio_ring
  nf_tables nft_compat nft_chain_nat nft_masq nf_nat nf_conntrack ip_tables iptable_filter
  iptable_nat xt_MASQUERADE xt_conntrack xt_addrtype nft_ct nft_reject_inet nf_conntrack_netlink
  bridge veth)

kernel_package() {
  apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' |
    head -n 1
}

# Prints the module files to load, dependencies first, one a line, relative to the module tree.
module_load_order() {
  local tree=$1
  python3 - "$tree" "${MODULES[@]}" <<'EOF'
import os, sys
tree, wanted = sys.argv[1], sys.argv[2:]
deps, by_name = {}, {}
with open(os.path.join(tree, "modules.dep")) as f:
    for line in f:
        path, _, rest = line.partition(":")
        deps[path] = rest.split()
        name = os.path.basename(path).split(".ko")[0].replace("-", "_")
        by_name[name] = path
order, seen = [], set()
def visit(path):
    if path in seen:
        return
    seen.add(path)
    for dep in deps.get(path, []):
        visit(dep)
    order.append(path)
for name in wanted:
    if name in by_name:  # built into the kernel otherwise
        visit(by_name[name])
print("\n".join(order))
EOF
}

prepare() {
  mkdir -p "$GUEST_DIR"
  local package
  package=$(kernel_package)
  [[ -n $package ]] || { echo "guest.sh: no kernel package behind linux-image-amd64" >&2; exit 1; }
  local kversion=${package#linux-image-}
  # A new kernel, init or module list makes a new guest; an unchanged one is reused.
  local recipe
  recipe=$( (cat "$SELF_DIR/guest-init.sh"; echo "${MODULES[*]}") | sha256sum | cut -c1-12)
  GUEST_WORK=$GUEST_DIR/$kversion-$recipe
  [[ -f $GUEST_WORK/ready ]] && return
  (
    flock 9
    [[ -f $GUEST_WORK/ready ]] || build_guest "$package" "$kversion" "$GUEST_WORK"
  ) 9>"$GUEST_DIR/.lock"
}

# Downloads the kernel package into WORK and builds the initramfs there.
build_guest() {
  local package=$1 kversion=$2 work=$3
  rm -rf "$work"
  mkdir -p "$work/deb" "$work/extract"
  (cd "$work/deb" && apt-get download -o APT::Sandbox::User=root "$package" >/dev/null)
  dpkg-deb -x "$work"/deb/*.deb "$work/extract"
  local tree=$work/extract/lib/modules/$kversion
  [[ -d $tree ]] || tree=$work/extract/usr/lib/modules/$kversion
  depmod -b "$work/extract" "$kversion" 2>/dev/null ||
    depmod -b "$work/extract/usr" "$kversion"

  local initrd=$work/initrd-root
  mkdir -p "$initrd"/{bin,dev,proc,sys,newroot,lower,upper,modules}
  cp /bin/busybox "$initrd/bin/busybox"
  local module
  : >"$initrd/modules.list"
  while read -r module; do
    local target=$initrd/modules/$(basename "${module%.xz}")
    case $module in
      *.xz) xz -dc "$tree/$module" >"$target" ;;
      *) cp "$tree/$module" "$target" ;;
    esac
    basename "$target" >>"$initrd/modules.list"
  done < <(module_load_order "$tree")
  cp "$SELF_DIR/guest-init.sh" "$initrd/init"
  chmod 0755 "$initrd/init"
  (cd "$initrd" && find . -print0 | sort -z |
    cpio --null -o -H newc -R 0:0 --quiet >"$work/initrd.cpio")
  cp "$work/extract/boot/vmlinuz-$kversion" "$work/vmlinuz"
  rm -rf "$work/extract" "$work/deb" "$initrd"
  touch "$work/ready"
}

run() {
  local shares=() workdir=/ boot=command
  while [[ $# -gt 0 ]]; do
    case $1 in
      --systemd) boot=systemd; shift ;;
      --share) shares+=("$(cd "$2" && pwd)"); shift 2 ;;
      --cd) workdir=$2; shift 2 ;;
      --) shift; break ;;
      *) echo "guest.sh: unknown option $1" >&2; exit 2 ;;
    esac
  done
  [[ $# -gt 0 ]] || { echo "guest.sh run: no command" >&2; exit 2; }
  prepare
  local work=$GUEST_WORK
  io=$(mktemp -d /tmp/qo-guest-io.XXXXXX)
  trap 'rm -rf "$io"' EXIT

  # Shares after io: tag, guest path, kind (overlay: writable tmpfs on top; ro: as it is; unpack:
  # an archive in the io share, unpacked there).
  local qemu_shares=(-virtfs "local,path=$io,mount_tag=qoio,security_model=none")
  local index=0
  {
    echo "usr /usr overlay"
    echo "etc /etc overlay"
  } >"$io/shares"
  qemu_shares+=(-virtfs "local,path=/usr,mount_tag=usr,security_model=none,readonly=on")
  qemu_shares+=(-virtfs "local,path=/etc,mount_tag=etc,security_model=none,readonly=on")
  echo "$boot" >"$io/boot"
  if [[ $boot == systemd ]]; then
    # dpkg reads every package's file list at each call: thousands of small files, which over 9p
    # take minutes emulated. One archive in the io share is unpacked into the guest's /var instead.
    tar -C /var/lib -cf "$io/dpkg.tar" dpkg
    echo "dpkg.tar /var/lib unpack" >>"$io/shares"
  fi
  local share
  for share in "${shares[@]}"; do
    index=$((index + 1))
    echo "s$index $share ro" >>"$io/shares"
    qemu_shares+=(-virtfs "local,path=$share,mount_tag=s$index,security_model=none,readonly=on")
  done
  {
    echo '#!/bin/sh'
    echo 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root'
    printf 'cd %q\n' "$workdir"
    printf '%q ' "$@"
    echo
  } >"$io/command"
  chmod 0755 "$io/command"

  local status=0
  # no_timer_check: on a loaded host the emulated timer can miss the kernel's early check, which
  # then panics ("IO-APIC + timer doesn't work").
  timeout --kill-after=10 "$TIMEOUT" qemu-system-x86_64 -nographic -no-reboot -m 2G -smp 2 \
    -accel tcg,thread=multi -cpu max -nic none -monitor none -serial stdio \
    -kernel "$work/vmlinuz" -initrd "$work/initrd.cpio" \
    -append "console=ttyS0 cgroup_no_v1=all panic=-1 quiet no_timer_check" \
    "${qemu_shares[@]}" </dev/null | stdbuf -oL tr -d '\r' || status=$?
  if [[ ! -f $io/status ]]; then
    echo "guest.sh: the guest ended without a result (qemu status $status)" >&2
    return 1
  fi
  return "$(cat "$io/status")"
}

case ${1:-} in
  prepare) prepare ;;
  run) shift; run "$@" ;;
  *) echo "usage: guest.sh prepare | guest.sh run [--systemd] [--share DIR]... [--cd DIR] -- COMMAND..." >&2
     exit 2 ;;
esac
