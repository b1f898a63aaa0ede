#!/bin/sh
# Builds the program and its tests in build and runs every test. With --sanitize, in
# build-asan, with AddressSanitizer and UndefinedBehaviorSanitizer. The demo (build-demo) and
# the release build (build-release) have folders of their own. With --windows, the Windows
# release and its tests (tools/build-windows.sh --tests), run under Wine on a virtual X display
# against simulated pumps of the Linux build (tests/windows/run-wine-tests.sh).
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh
if [ "$1" = "--windows" ]; then
    tools/install-deps.sh wine wine64
    cmake -S . -B build -DDOSIX_TESTS=ON -DDOSIX_SANITIZE=OFF >/dev/null
    cmake --build build --target dosix-sim -j "$(nproc)"
    tools/build-windows.sh --tests
    exec tests/x11/run-under-x11.sh tests/windows/run-wine-tests.sh build-windows-test \
        build/dosix-sim dist
fi
if [ "$1" = "--sanitize" ]; then
    dir=build-asan
    flags="-DDOSIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
    # Tests of a dose over minutes check timing, which the sanitizers add nothing to.
    export DOSIX_SKIP_LONG_TESTS=1
else
    dir=build
    flags="-DDOSIX_SANITIZE=OFF"
fi
cmake -S . -B "$dir" -DDOSIX_TESTS=ON $flags
cmake --build "$dir" -j "$(nproc)"
cd "$dir"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)"
