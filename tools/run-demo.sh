#!/bin/sh
# Builds the program and starts it against the simulated pump. The simulator registers
# itself as a COM port; choose "Auto" in the port window (or that port) to find it.
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DDOSIX_TESTS=OFF
cmake --build build -j "$(nproc)" --target CalderDosixXE dosix-sim
build/dosix-sim "$@" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null' EXIT INT TERM
sleep 1
if [ -n "$DISPLAY" ] || [ -n "$WAYLAND_DISPLAY" ]; then
    build/CalderDosixXE
else
    echo "No display: running on a virtual X display (xvfb-run); nothing will be seen."
    xvfb-run -a build/CalderDosixXE
fi
