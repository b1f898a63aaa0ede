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
xvfb=""
work=$(mktemp -d)
trap 'kill $sim $xvfb 2>/dev/null; wait $sim $xvfb 2>/dev/null; rm -rf "$work"' EXIT INT TERM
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
    echo "No display: running on a virtual X display (Xvfb); nothing will be seen."
    echo "End the demo with Ctrl+C: the pump is stopped and the program ends as on its close box."
    # In a session of its own the display does not get the terminal's Ctrl+C, which the
    # program alone takes; the display is stopped once the program has ended.
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" \
        2>"$work/xvfb.log" &
    xvfb=$!
    tries=100
    until grep -q '^[0-9][0-9]*$' "$work/display"; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ] || ! kill -0 "$xvfb" 2>/dev/null; then
            echo "The virtual X display did not start:" >&2
            cat "$work/xvfb.log" >&2
            exit 1
        fi
        sleep 0.1
    done
    DISPLAY=":$(cat "$work/display")" $session build-demo/CalderDosixXE
fi
