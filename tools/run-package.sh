#!/bin/sh
# Builds the Debian package from the normal build, installs it with dpkg into a clean root,
# installs the build with DESTDIR beside it, and checks that both hold the three programs and the
# guardian, the desktop entry, the icon and the README, and that the installed programs start.
set -e
cd "$(dirname "$0")/.."
# Only this check needs them: the desktop entry's validator and the package tools.
tools/install-deps.sh desktop-file-utils dpkg-dev

cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target CalderDosixXE dosix-run dosix-sim
rm -f build/calderdosixxe_*.deb
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/calderdosixxe_*.deb)
echo "Package: $deb"
dpkg-deb -f "$deb" Package Version Depends

root=$(mktemp -d)
dest=$(mktemp -d)
trap 'rm -rf "$root" "$dest"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The clean root holds no Qt: the dependencies are checked above, not installed there.
dpkg --root="$root" --force-depends -i "$deb" >"$root.log" 2>&1 || { cat "$root.log"; exit 1; }
rm -f "$root.log"
DESTDIR="$dest" cmake --install build --prefix /usr/local >/dev/null

check() {
    for file in bin/CalderDosixXE bin/dosix-run bin/dosix-guard bin/dosix-sim \
        share/applications/calderdosixxe.desktop \
        share/icons/hicolor/scalable/apps/calderdosixxe.svg; do
        [ -f "$1/$file" ] || { echo "missing in $2: $1/$file"; exit 1; }
    done
    [ -x "$1/bin/CalderDosixXE" ] && [ -x "$1/bin/dosix-run" ] && [ -x "$1/bin/dosix-sim" ] &&
        [ -x "$1/bin/dosix-guard" ]
    ls "$1"/share/doc/*/README.md >/dev/null
    desktop-file-validate "$1/share/applications/calderdosixxe.desktop"
    "$1/bin/dosix-run" --version
    "$1/bin/dosix-sim" --help >/dev/null
}
check "$root/usr" "the package"
check "$dest/usr/local" "the DESTDIR install"
dpkg-deb -f "$deb" Depends | grep -q "libqt6widgets6" || { echo "no Qt runtime in Depends"; exit 1; }
echo "The package and the install hold the three programs, the guardian, the desktop entry and the icon."
