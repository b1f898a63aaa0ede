#!/bin/sh
# Builds the program and its tests in build and runs every test. With --sanitize, in
# build-asan, with AddressSanitizer and UndefinedBehaviorSanitizer. The demo (build-demo) and
# the release build (build-release) have folders of their own.
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh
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
