#!/bin/sh
# Builds the program and runs every test. With --sanitize, in a separate build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh
if [ "$1" = "--sanitize" ]; then
    dir=build-asan
    flags="-DDOSIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
else
    dir=build
    flags="-DDOSIX_SANITIZE=OFF"
fi
cmake -S . -B "$dir" -DDOSIX_TESTS=ON $flags
cmake --build "$dir" -j "$(nproc)"
cd "$dir"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)"
