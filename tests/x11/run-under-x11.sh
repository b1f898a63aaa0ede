#!/bin/sh
# Runs a program (a Qt Test executable and its arguments) on an X display of its own: a
# virtual X server with the openbox window manager, Qt on the xcb platform. The server picks
# a free display number itself, so any number of runs may go at once. Whatever happens, the
# server and the window manager are stopped before this script ends; its exit code is the
# program's.
set -u
if [ $# -eq 0 ]; then
    echo "usage: $0 PROGRAM [ARGUMENTS...]" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/dosix-x11.XXXXXX") || exit 1
xvfb=""
wm=""
program=""
stop() {
    for pid in $program $wm $xvfb; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap stop EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Polls a condition every tenth of a second, for at most 30 s (the machine may be busy).
waitFor() {
    tries=300
    while ! "$@"; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            return 1
        fi
        sleep 0.1
    done
}
alive() { kill -0 "$1" 2>/dev/null; }
failWithLog() {
    echo "run-under-x11: $1" >&2
    cat "$2" >&2
    exit 1
}

# The server writes its display number to descriptor 3 once it accepts connections.
Xvfb -displayfd 3 -screen 0 "${DOSIX_X11_SCREEN:-1280x1024x24}" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
displayWritten() { grep -q '^[0-9][0-9]*$' "$work/display" || ! alive "$xvfb"; }
waitFor displayWritten || failWithLog "the X server did not start" "$work/xvfb.log"
alive "$xvfb" || failWithLog "the X server did not start" "$work/xvfb.log"
DISPLAY=":$(cat "$work/display")"
export DISPLAY
unset WAYLAND_DISPLAY XAUTHORITY

# The window manager with its built-in settings, not the user's.
XDG_CONFIG_HOME="$work" openbox --sm-disable >"$work/wm.log" 2>&1 &
wm=$!
wmReady() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || ! alive "$wm"; }
waitFor wmReady || failWithLog "the window manager did not start" "$work/wm.log"
alive "$wm" || failWithLog "the window manager did not start" "$work/wm.log"

# In the background, so that a signal to this script is handled at once.
QT_QPA_PLATFORM=xcb "$@" &
program=$!
wait "$program"
status=$?
program=""
exit "$status"
