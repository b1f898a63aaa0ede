#!/bin/sh
# Runs a benchmark as a screen reader's user has it: on an X display of its own
# (tests/x11/run-under-x11.sh), with a session bus of its own and the accessibility bus on it,
# Qt's accessibility bridge on. With CLIENT=1 a screen-reader-like client
# (bench/atspi_listener.py) listens to every event meanwhile, its report in $LISTENER_LOG
# (atspi_listener.log here unless set). Needs Debian's at-spi2-core, dbus, python3-dbus and
# python3-gi beside what the X11 tests need. Whatever it starts, it stops; its exit code is
# the benchmark's.
#
#   CLIENT=1 bench/run-atspi.sh build/bench/bench_longrun steps=20000 every=5000
set -u
if [ $# -eq 0 ]; then
    echo "usage: [CLIENT=1] $0 PROGRAM [ARGUMENTS...]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
CLIENT=${CLIENT:-0}
LISTENER_LOG=${LISTENER_LOG:-$PWD/atspi_listener.log}
LAUNCHER=${LAUNCHER:-/usr/libexec/at-spi-bus-launcher}
export CLIENT LISTENER_LOG LAUNCHER
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
export RUN_UNDER_X11="$here/../tests/x11/run-under-x11.sh"
export LISTENER="$here/atspi_listener.py"

exec dbus-run-session -- sh -c '
    launcher=""
    client=""
    stop() {
        [ -n "$client" ] && kill "$client" 2>/dev/null && wait "$client" 2>/dev/null
        if [ -n "$launcher" ]; then
            # What the launcher started (the accessibility bus, the registry), then itself.
            children=$(pgrep -P "$launcher")
            kill $children "$launcher" 2>/dev/null
            wait "$launcher" 2>/dev/null
        fi
    }
    trap stop EXIT
    "$LAUNCHER" --launch-immediately >/dev/null 2>&1 &
    launcher=$!
    tries=100
    until dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
            org.a11y.Bus.GetAddress >/dev/null 2>&1; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            echo "run-atspi: the accessibility bus did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
    if [ "$CLIENT" = 1 ]; then
        /usr/bin/python3 "$LISTENER" >"$LISTENER_LOG" 2>&1 &
        client=$!
        tries=100
        until grep -q listening "$LISTENER_LOG" 2>/dev/null; do
            tries=$((tries - 1))
            if [ "$tries" -le 0 ] || ! kill -0 "$client" 2>/dev/null; then
                echo "run-atspi: the listener did not start" >&2
                cat "$LISTENER_LOG" >&2
                exit 1
            fi
            sleep 0.1
        done
    fi
    "$RUN_UNDER_X11" "$@"
    status=$?
    stop
    trap - EXIT
    exit "$status"
' run-atspi "$@"
