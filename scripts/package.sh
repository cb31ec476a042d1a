#!/usr/bin/env bash
# Builds the Debian package qo-sandboxd_{version}_{arch}.deb into the checkout's top folder (or the
# folder given as $1): the daemon in /usr/sbin, the client qo-sandbox in /usr/bin, the systemd unit
# and the schema in /usr/share/qo-sandboxd. The binaries are built in build-package/ with Debian's
# hardening flags; the version is the first entry of packaging/deb/changelog. Prints the path.
set -euo pipefail
umask 022
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root}" && cd "${1:-$root}" && pwd)
build=$root/build-package
version=$(dpkg-parsechangelog -l "$root/packaging/deb/changelog" -S Version)
arch=$(dpkg --print-architecture)
deb=$out/qo-sandboxd_${version}_${arch}.deb

CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target qo-sandboxd qo-sandbox >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null
install -D -m 0644 "$root/packaging/qo-sandboxd.service" "$stage/lib/systemd/system/qo-sandboxd.service"
install -D -m 0644 "$root/sandbox-grpc/sandbox.proto" "$stage/usr/share/qo-sandboxd/sandbox.proto"
install -D -m 0644 "$root/packaging/deb/lintian-overrides" "$stage/usr/share/lintian/overrides/qo-sandboxd"
doc=$stage/usr/share/doc/qo-sandboxd
install -D -m 0644 "$root/packaging/deb/copyright" "$doc/copyright"
install -m 0644 "$root/README.md" "$doc/README.md"
gzip -9n <"$root/packaging/deb/changelog" >"$doc/changelog.gz"

mkdir "$stage/DEBIAN"
install -m 0755 "$root"/packaging/deb/{postinst,prerm,postrm} "$stage/DEBIAN/"
# dpkg-shlibdeps wants to stand in a source tree: a minimal one is enough.
mkdir -p "$work/src/debian"
printf 'Source: qo-sandboxd\n\nPackage: qo-sandboxd\nArchitecture: any\n' >"$work/src/debian/control"
shlibs=$(cd "$work/src" &&
  dpkg-shlibdeps -O "$stage/usr/sbin/qo-sandboxd" "$stage/usr/bin/qo-sandbox" |
  sed -n 's/^shlibs:Depends=//p')
size=$(du -k -s --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
  -e "s/@SHLIBS@/$shlibs/" "$root/packaging/deb/control.in" >"$stage/DEBIAN/control"
(cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\n' | LC_ALL=C sort |
  xargs md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control"

dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >&2
echo "$deb"
