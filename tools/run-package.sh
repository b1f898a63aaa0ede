#!/bin/sh
# Builds the Debian package from the release build (build-release), installs it with dpkg into a
# clean root, installs the build with DESTDIR beside it, and checks that both hold the three
# programs and the guardian, the desktop entry, the icon, the manual pages, the README and the
# copyright file, that the installed programs start, and that the package reads cleanly: its
# description, its copyright file, its manual pages and what lintian finds.
set -e
cd "$(dirname "$0")/.."
# Only this check needs them: the desktop entry's validator, the package tools, man to render
# the manual pages, and lintian.
tools/install-deps.sh desktop-file-utils dpkg-dev man-db lintian

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DDOSIX_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
rm -f build-release/calderdosixxe_*.deb
(cd build-release && cpack -G DEB >/dev/null)
deb=$(ls build-release/calderdosixxe_*.deb)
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
DESTDIR="$dest" cmake --install build-release --prefix /usr/local >/dev/null

fail() {
    echo "$*"
    exit 1
}

check() {
    for file in bin/CalderDosixXE bin/dosix-run bin/dosix-guard bin/dosix-sim bin/dosix-plot \
        share/applications/calderdosixxe.desktop \
        share/icons/hicolor/scalable/apps/calderdosixxe.svg \
        share/doc/calderdosixxe/README.md share/doc/calderdosixxe/docs/scripts.md \
        share/doc/calderdosixxe/docs/window.png share/doc/calderdosixxe/copyright \
        share/doc/calderdosixxe/changelog.gz lib/systemd/system/dosix-station@.service; do
        [ -f "$1/$file" ] || fail "missing in $2: $1/$file"
    done
    [ -x "$1/bin/CalderDosixXE" ] && [ -x "$1/bin/dosix-run" ] && [ -x "$1/bin/dosix-sim" ] &&
        [ -x "$1/bin/dosix-guard" ] && [ -x "$1/bin/dosix-plot" ]
    desktop-file-validate "$1/share/applications/calderdosixxe.desktop"
    # The copyright file in Debian's machine-readable format.
    copyright="$1/share/doc/calderdosixxe/copyright"
    head -n 1 "$copyright" |
        grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "$2: the copyright file does not name its format"
    for field in Files Copyright License; do
        grep -q "^$field: ." "$copyright" || fail "$2: the copyright file has no $field field"
    done
    # A manual page for each program, compressed, that man renders without a warning and that
    # names its program.
    for program in CalderDosixXE dosix-run dosix-sim dosix-plot dosix-guard; do
        page="$1/share/man/man1/$program.1.gz"
        [ -f "$page" ] || fail "missing in $2: $page"
        warnings=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$2: $page: $warnings"
        LC_ALL=C MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^ *$program  *- " ||
            fail "$2: $page does not name $program"
    done
    # The service starts dosix-run where this install put it.
    grep -qx "ExecStart=$3/bin/dosix-run --serve \$DOSIX_STATION_OPTIONS" \
        "$1/lib/systemd/system/dosix-station@.service" ||
        fail "$2: the service unit does not start $3/bin/dosix-run"
    # The example script, and dosix-run takes it.
    "$1/bin/dosix-run" --check "$1/share/doc/calderdosixxe/examples/example.ssc" >/dev/null ||
        fail "$2: the example script does not pass dosix-run --check"
    "$1/bin/dosix-run" --version
    "$1/bin/dosix-sim" --help >/dev/null
}
check "$root/usr" "the package" /usr
check "$dest/usr/local" "the DESTDIR install" /usr/local
dpkg-deb -f "$deb" Depends | grep -q "libqt6widgets6" || fail "no Qt runtime in Depends"
dpkg-deb -f "$deb" Depends | grep -q "libmosquitto1" || fail "no MQTT library in Depends"

# The description: a summary line, then lines of text; none left over from a CMake list (";").
description=$(dpkg-deb -f "$deb" Description)
[ "$(printf '%s\n' "$description" | wc -l)" -ge 2 ] || fail "the description has no text"
if printf '%s\n' "$description" | grep -q ';[^ ]'; then
    fail "the description holds a list's separator: $description"
fi
# lintian, Debian's own check. The contact address is a placeholder (localhost) until the
# project has one to publish.
status=0
report=$(lintian --fail-on error,warning \
    --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog "$deb" 2>&1) || status=$?
printf '%s\n' "$report" | grep -v -e '^running with root privileges' -e '^$' || true
[ "$status" -eq 0 ] || fail "lintian finds errors or warnings in the package"
echo "The package and the install hold the three programs, the guardian, the desktop entry, the" \
    "icon, the manual pages and the documents; lintian finds nothing."
