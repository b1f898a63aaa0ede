#!/bin/sh
# Builds the program and starts it against the simulated pump. The demo keeps settings of its
# own in build/demo-config (as XDG_CONFIG_HOME), port folder included, and its run records in
# build/demo-data, so that it never changes the operator's settings, ports or records. The simulator registers itself there as a COM
# port; choose "Auto" in the port window (or that port) to find it. Closing the program's
# window ends the demo and stops the simulator.
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -DDOSIX_TESTS=OFF
cmake --build build -j "$(nproc)" --target CalderDosixXE dosix-sim
XDG_CONFIG_HOME="$PWD/build/demo-config"
# The demo's run records too stay apart from the operator's.
XDG_DATA_HOME="$PWD/build/demo-data"
export XDG_CONFIG_HOME XDG_DATA_HOME
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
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
