#!/bin/sh
# Builds the Windows release on a Debian machine: the MinGW-w64 cross compiler and the other
# tools from Debian's archive, Qt 6.4 for MinGW from Debian's source packages (Debian's patches
# applied), OpenSSL and libmosquitto for MinGW from Debian's sources too, then the programs, and
# packs dist/: a zip that runs where it is unpacked and an NSIS installer.
#
# Qt, OpenSSL and libmosquitto are built once into a cache outside the tree
# ($DOSIX_WINDOWS_CACHE, default /var/cache/dosix-windows), each in a folder named after a hash
# of its recipe below and of the source package's version: a changed recipe or a new Debian
# version builds anew, anything else reuses what is there.
#
#   tools/build-windows.sh              the release (build-windows) and dist/
#   tools/build-windows.sh --tests      the same, and the build that tools/run-tests.sh
#                                       --windows runs under Wine (build-windows-test): the
#                                       tests, the programs and their DLLs, the serial port
#                                       polled (DOSIX_WINE_SERIAL_POLL), which the release never
#                                       is
#   tools/build-windows.sh --deps-only  the packages and the caches, nothing of the project
#
# DOSIX_JOBS sets the build's parallel jobs (default: every processor).
set -e
cd "$(dirname "$0")/.."
source_dir=$(pwd)
this_script="$source_dir/tools/build-windows.sh"
jobs=${DOSIX_JOBS:-$(nproc)}
cache=${DOSIX_WINDOWS_CACHE:-/var/cache/dosix-windows}
host=x86_64-w64-mingw32

say() {
    printf 'build-windows: %s\n' "$*"
}

# The tools of the cross build: the compiler, the host's Qt tools (moc, rcc, uic) of the same
# Qt version, the source packages' unpacking (dpkg-dev), the installer's makensis, zip, and
# what renders the icon's drawing into an .ico (rsvg-convert, icotool).
packages="build-essential cmake ninja-build pkgconf perl python3 dpkg-dev \
g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
qt6-base-dev qt6-base-dev-tools nsis zip unzip librsvg2-bin icoutils"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
if [ -n "$missing" ]; then
    say "installing:$missing"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi

# apt-get source needs the archive's source entries: the same archives, suites and components
# as the binary ones (deb822 .sources files and one-line sources.list alike).
enable_sources() {
    apt-cache showsrc qt6-base 2>/dev/null | grep -q '^Package: qt6-base' && return 0
    say "adding the archive's source entries (deb-src)"
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        case "$file" in */dosix-deb-src.sources) continue ;; esac
        grep -q 'debian' "$file" || continue
        sed -e '/^#/d' -e 's/^Types: deb$/Types: deb-src/' "$file"
        echo
    done >/etc/apt/sources.list.d/dosix-deb-src.sources
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list \
            >/etc/apt/sources.list.d/dosix-deb-src.list
    fi
    apt-get update
}

# The version apt-get source takes of a source package: the highest the archive serves.
source_version() {
    apt-cache showsrc "$1" | sed -n 's/^Version: //p' | while read -r version; do
        echo "$version"
    done | {
        best=""
        while read -r version; do
            if [ -z "$best" ] || dpkg --compare-versions "$version" gt "$best"; then
                best=$version
            fi
        done
        echo "$best"
    }
}

# The hash that names a cache folder: the text of the recipe between its two marker lines in
# this script, and the versions of the source packages it builds.
recipe_hash() {
    name=$1
    shift
    {
        sed -n "/^# >>> recipe $name\$/,/^# <<< recipe $name\$/p" "$this_script"
        for package in "$@"; do
            echo "$package $(source_version "$package")"
        done
        echo "$host $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
    } | sha256sum | cut -c1-16
}

# Unpacks a source package into the folder given, Debian's patches applied (dpkg-source does
# that as apt-get source unpacks it), and prints the unpacked folder.
fetch_source() {
    (cd "$2" && apt-get source "$1" >"$1.log" 2>&1) || {
        cat "$2/$1.log" >&2
        return 1
    }
    find "$2" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1
}

# A cache folder is used only once its build has finished (.complete); one left half-built is
# built again. Older folders of the same name are removed once a new one is complete.
finish_cache() {
    date -u +%FT%TZ >"$1/.complete"
    for old in "$cache/$2"-*; do
        [ "$old" = "$1" ] || rm -rf "$old"
    done
}

# >>> recipe qt
# The CMake toolchain of MinGW-w64 (the POSIX thread model, which Qt needs for std::thread).
write_toolchain() {
    cat >"$1" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host $2)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# qtbase with what the programs use (Core, Gui, Widgets, Network with TLS through Schannel,
# Test, the windows platform plugin), then Qt SerialPort, Qt Charts and Qt WebSockets; no
# examples, no tests, no tools (the host's Qt has them), no OpenGL (the run chart draws without
# it), no SQL, XML, D-Bus or Concurrent. Debian's tarball is stripped of wintab: tablet events
# off. The sound cues play through the system's own player, so no Qt Multimedia.
qt_modules="qt6-base qt6-serialport qt6-charts qt6-websockets"
build_qt() {
    prefix=$1
    work=$2
    toolchain="$prefix/mingw-w64.cmake"
    mkdir -p "$prefix"
    write_toolchain "$toolchain" "$prefix"
    base=$(fetch_source qt6-base "$work")
    cmake -G Ninja -S "$base" -B "$work/qtbase" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DBUILD_WITH_PCH=OFF \
        -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_sql=OFF -DFEATURE_xml=OFF \
        -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF -DFEATURE_printsupport=OFF \
        -DFEATURE_tabletevent=OFF -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF \
        -DFEATURE_openssl=OFF -DFEATURE_schannel=ON \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
        -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
        -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF \
        -DFEATURE_icu=OFF -DFEATURE_glib=OFF
    cmake --build "$work/qtbase" --parallel "$jobs"
    cmake --install "$work/qtbase"
    mkdir -p "$prefix/licences"
    cp "$base/LICENSES/"*.txt "$prefix/licences/"
    cp "$base/debian/copyright" "$prefix/licences/qt6-base-copyright.txt"
    for package in qt6-serialport qt6-charts qt6-websockets; do
        module=$(fetch_source "$package" "$work")
        cmake -G Ninja -S "$module" -B "$work/$package" \
            -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/Qt6/qt.toolchain.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
            -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DBUILD_WITH_PCH=OFF \
            -DFEATURE_charts_gl=OFF
        cmake --build "$work/$package" --parallel "$jobs"
        cmake --install "$work/$package"
        cp "$module/debian/copyright" "$prefix/licences/$package-copyright.txt"
    done
}
# <<< recipe qt

# >>> recipe openssl
# OpenSSL for MinGW, for MQTT over TLS (libmosquitto): the libraries only.
build_openssl() {
    prefix=$1
    work=$2
    src=$(fetch_source openssl "$work")
    (cd "$src" && ./Configure mingw64 shared no-tests --prefix="$prefix" --libdir=lib \
        CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres >"$work/configure.log")
    make -C "$src" -j "$jobs" build_libs >"$work/build.log"
    make -C "$src" install_dev >"$work/install.log"
    mkdir -p "$prefix/licences"
    cp "$src/LICENSE.txt" "$prefix/licences/OpenSSL-LICENSE.txt"
}
# <<< recipe openssl

# >>> recipe mosquitto
# libmosquitto for MinGW with TLS through that OpenSSL: the library only (no broker, no
# clients). Its build names a pthreads-win32 in a fixed folder for Windows' threads; MinGW's
# POSIX thread model brings its own pthread.
build_mosquitto() {
    prefix=$1
    work=$2
    openssl=$3
    src=$(fetch_source mosquitto "$work")
    sed -i -e 's|set (PTHREAD_LIBRARIES C:.*pthreadVC2\.lib)|set (PTHREAD_LIBRARIES pthread)|' \
        -e 's|set (PTHREAD_INCLUDE_DIR C:.*include)|set (PTHREAD_INCLUDE_DIR "")|' \
        "$src/CMakeLists.txt"
    write_toolchain "$work/mingw-w64.cmake" "$openssl"
    cmake -G Ninja -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$work/mingw-w64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF \
        -DDOCUMENTATION=OFF -DWITH_CJSON=OFF -DWITH_LIB_CPP=OFF -DWITH_SRV=OFF \
        -DWITH_TLS=ON -DOPENSSL_ROOT_DIR="$openssl" -DWITH_THREADING=ON >"$work/configure.log"
    cmake --build "$work/build" --parallel "$jobs" >"$work/build.log"
    cmake --install "$work/build" >"$work/install.log"
    # Its install leaves out the import library that linking against the DLL takes.
    cp "$work/build/lib/libmosquitto.dll.a" "$prefix/lib/"
    mkdir -p "$prefix/licences"
    cp "$src/LICENSE.txt" "$prefix/licences/mosquitto-LICENSE.txt"
    cp "$src/epl-v20" "$prefix/licences/mosquitto-epl-v20.txt"
    cp "$src/edl-v10" "$prefix/licences/mosquitto-edl-v10.txt"
}
# <<< recipe mosquitto

# Builds one part into its cache folder unless it is there: cached NAME HASH BUILD [ARG ...].
# Prints the folder.
cached() {
    name=$1
    folder="$cache/$name-$2"
    build=$3
    shift 3
    if [ -f "$folder/.complete" ]; then
        say "$name from the cache: $folder" >&2
    else
        say "building $name into $folder" >&2
        rm -rf "$folder"
        work=$(mktemp -d "$cache/work.XXXXXX")
        started=$(date +%s)
        "$build" "$folder" "$work" "$@" >&2
        rm -rf "$work"
        finish_cache "$folder" "$name"
        say "$name built in $(($(date +%s) - started)) s" >&2
    fi
    echo "$folder"
}

enable_sources
mkdir -p "$cache"
qt_prefix=$(cached qt "$(recipe_hash qt $qt_modules)" build_qt)
openssl_prefix=$(cached openssl "$(recipe_hash openssl openssl)" build_openssl)
mosquitto_prefix=$(cached mosquitto "$(recipe_hash mosquitto mosquitto)-$(basename "$openssl_prefix")" \
    build_mosquitto "$openssl_prefix")
[ "$1" = "--deps-only" ] && exit 0

version=$(sed -n 's/^project(CalderDosixXE VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
runtime_dir=$(dirname "$($host-g++-posix -print-file-name=libstdc++-6.dll)")
dll_dirs="$qt_prefix/bin $openssl_prefix/bin $mosquitto_prefix/bin $runtime_dir /usr/$host/lib"

# The project in the folder given, against the cached Qt and libmosquitto.
build_project() {
    dir=$1
    shift
    mkdir -p "$dir"
    cat >"$dir/toolchain.cmake" <<EOF
include($qt_prefix/lib/cmake/Qt6/qt.toolchain.cmake)
list(APPEND CMAKE_FIND_ROOT_PATH $mosquitto_prefix $openssl_prefix)
EOF
    PKG_CONFIG_LIBDIR="$mosquitto_prefix/lib/pkgconfig" PKG_CONFIG_PATH="" \
        cmake -G Ninja -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$source_dir/$dir/toolchain.cmake" \
        "$@" >"$dir/configure.log" || {
        cat "$dir/configure.log"
        return 1
    }
    cmake --build "$dir" --parallel "$jobs"
}

# Puts beside the executables in the folder the Qt plugins they load (the windows platform,
# the Windows style, the ICO reader for the icon, TLS through Schannel) and every DLL that they
# and those plugins import from Qt, OpenSSL, libmosquitto and the MinGW runtime; the system's
# own DLLs are found in none of those folders and are left out.
deploy() {
    stage=$1
    for plugin in platforms/qwindows platforms/qoffscreen styles/qwindowsvistastyle \
        imageformats/qico tls/qschannelbackend tls/qcertonlybackend; do
        mkdir -p "$stage/$(dirname "$plugin")"
        cp "$qt_prefix/plugins/$plugin.dll" "$stage/$plugin.dll"
    done
    while :; do
        added=0
        for file in $(find "$stage" -name '*.exe' -o -name '*.dll'); do
            for dll in $($host-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
                [ -f "$stage/$dll" ] && continue
                for dir in $dll_dirs; do
                    if [ -f "$dir/$dll" ]; then
                        cp "$dir/$dll" "$stage/"
                        added=1
                        break
                    fi
                done
            done
        done
        [ "$added" -eq 0 ] && break
    done
}

# A relative path as Windows writes it.
backslashed() {
    printf '%s' "$1" | sed 's|/|\\|g'
}

# The release: Qt's serial port as it is, no tests.
started=$(date +%s)
build_project build-windows -DCMAKE_BUILD_TYPE=Release -DDOSIX_TESTS=OFF \
    -DDOSIX_WINE_SERIAL_POLL=OFF
stage=build-windows/stage
rm -rf "$stage"
cmake --install build-windows --prefix "$stage" >/dev/null
$host-strip "$stage"/*.exe
deploy "$stage"
# The offscreen platform is for the tests only.
rm -rf "$stage/platforms/qoffscreen.dll"
mkdir -p "$stage/licences"
cp "$qt_prefix/licences/"* "$openssl_prefix/licences/"* "$mosquitto_prefix/licences/"* \
    "$stage/licences/"
for package in gcc-mingw-w64-base mingw-w64-common; do
    cp "/usr/share/doc/$package/copyright" "$stage/licences/$package-copyright.txt"
done

rm -rf dist
mkdir -p dist
name="calderdosixxe-$version-windows-x64"
rm -rf "build-windows/$name"
cp -r "$stage" "build-windows/$name"
(cd build-windows && zip -q -r -9 "../dist/$name.zip" "$name")
rm -rf "build-windows/$name"

# The installer's lists of files: each folder of the stage with its files, and for the
# uninstaller the same files and then the folders, deepest first.
lists=build-windows/nsis
rm -rf "$lists"
mkdir -p "$lists"
(
    cd "$stage"
    find . -type d | sort | while read -r dir; do
        printf 'SetOutPath "$INSTDIR%s"\n' "$(backslashed "${dir#.}")"
        find "$dir" -maxdepth 1 -type f | sort | while read -r file; do
            printf 'File "%s"\n' "$source_dir/$stage/${file#./}"
        done
    done
    printf 'SetOutPath "$INSTDIR"\n'
) >"$lists/install-files.nsh"
(
    cd "$stage"
    find . -type f | sort | while read -r file; do
        printf 'Delete "$INSTDIR\\%s"\n' "$(backslashed "${file#./}")"
    done
    find . -mindepth 1 -type d | sort -r | while read -r dir; do
        printf 'RMDir "$INSTDIR\\%s"\n' "$(backslashed "${dir#./}")"
    done
) >"$lists/uninstall-files.nsh"
makensis -V2 -DVERSION="$version" -DSTAGE="$source_dir/$stage" -DFILES="$source_dir/$lists" \
    -DOUTFILE="$source_dir/dist/$name-setup.exe" packaging/windows/installer.nsi
say "the programs and dist/ in $(($(date +%s) - started)) s:"
ls -l dist

if [ "$1" = "--tests" ]; then
    started=$(date +%s)
    build_project build-windows-test -DCMAKE_BUILD_TYPE=Release -DDOSIX_TESTS=ON \
        -DDOSIX_WINE_SERIAL_POLL=ON
    deploy build-windows-test
    say "the test build in $(($(date +%s) - started)) s"
fi
