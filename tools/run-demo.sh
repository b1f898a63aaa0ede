#!/bin/sh
# Builds the programs in build-demo (a build folder of its own: the tests' build and the
# release build stay as they are) and starts the window program against the simulated pump.
# The demo keeps settings of its own in build-demo/demo-config (as XDG_CONFIG_HOME), port
# folder included, and its run records in build-demo/demo-data, so that it never changes the
# operator's settings, ports or records. The simulator registers itself there as a COM port;
# choose "Auto" in the port window (or that port) to find it. Closing the program's window ends
# the demo and stops the simulator.
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build-demo -DDOSIX_TESTS=OFF
cmake --build build-demo -j "$(nproc)" --target CalderDosixXE dosix-run dosix-plot dosix-sim
XDG_CONFIG_HOME="$PWD/build-demo/demo-config"
XDG_DATA_HOME="$PWD/build-demo/demo-data"
export XDG_CONFIG_HOME XDG_DATA_HOME
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
build-demo/dosix-sim "$@" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null' EXIT INT TERM
sleep 1
# Without a session bus, one started for the program (its desktop notices, a screen reader)
# would outlive it: dbus-run-session ends the bus with the program.
session=""
if [ -z "$DBUS_SESSION_BUS_ADDRESS" ] && command -v dbus-run-session >/dev/null; then
    session="dbus-run-session --"
fi
if [ -n "$DISPLAY" ] || [ -n "$WAYLAND_DISPLAY" ]; then
    $session build-demo/CalderDosixXE
else
    echo "No display: running on a virtual X display (xvfb-run); nothing will be seen."
    echo "End the demo with Ctrl+C."
    xvfb-run -a $session build-demo/CalderDosixXE
fi
