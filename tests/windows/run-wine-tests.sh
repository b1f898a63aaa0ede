#!/bin/sh
# Runs the Windows build's tests under Wine, on the X display it is given (run it through
# tests/x11/run-under-x11.sh): run-wine-tests.sh WINDOWS_BUILD DOSIX_SIM DIST
#
# A fresh Wine prefix of its own; two simulated pumps (DOSIX_SIM, the Linux build's) on
# pseudo-terminals, mapped in Wine's registry to COM1 and COM2 (Wine lists the machine's own
# serial ports after them); every test executable of the build with a time limit; then the
# installer of DIST installed silently into the prefix, tried, and uninstalled, leaving nothing.
# Whatever happens, the simulators and Wine's server are ended and the prefix removed. Ends with
# "N passed, N failed" and a status that says whether all passed.
set -u
if [ $# -ne 3 ]; then
    echo "usage: $0 WINDOWS_BUILD DOSIX_SIM DIST" >&2
    exit 2
fi
build=$(realpath "$1")
sim=$(realpath "$2")
dist=$(realpath "$3")
limit=${DOSIX_WINE_TEST_LIMIT:-300} # seconds for each test

# No dot in the name: Wine refuses some such paths ("Invalid name").
work=$(mktemp -d "${TMPDIR:-/tmp}/dosix-wine-XXXXXX") || exit 1
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko to install: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
sims=""
stop() {
    wineserver -k 2>/dev/null
    for pid in $sims; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    [ -n "${DOSIX_WINE_KEEP:-}" ] || rm -rf "$work"
}
trap stop EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

say() {
    printf 'run-wine-tests: %s\n' "$*"
}

# The simulators register in a port folder of their own, not the user's. Their logs are not
# named COM1.log: Windows takes any name COM1.* for the device.
mkdir -p "$work/simconfig"
logs=""
for port in 1 2; do
    XDG_CONFIG_HOME="$work/simconfig" "$sim" --verbose --com "$port" >"$work/pump$port.log" 2>&1 &
    sims="$sims $!"
    tries=100
    until grep -q '^Simulated pump' "$work/pump$port.log"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || {
            cat "$work/pump$port.log"
            exit 1
        }
        sleep 0.1
    done
    eval "pty$port=\$(sed -n 's/.*(\(.*\))\$/\1/p' \"\$work/pump$port.log\")"
    logs="${logs}COM$port=Z:$work/pump$port.log;"
done
export DOSIX_SIM_LOGS="$logs"

started=$(date +%s)
wineboot -i >"$work/wineboot.log" 2>&1 || {
    cat "$work/wineboot.log"
    exit 1
}
# A COM port is a string value of Wine's Ports key, COMn = the device; Wine takes it at its next
# start.
for port in 1 2; do
    eval "device=\$pty$port"
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$port" /t REG_SZ /d "$device" /f \
        >>"$work/wineboot.log" 2>&1
done
wineserver -k
wineserver -w
say "Wine prefix ready in $(($(date +%s) - started)) s; COM1 = $pty1, COM2 = $pty2"

passed=0
failed=0
failures=""
result() {
    if [ "$2" -eq 0 ]; then
        passed=$((passed + 1))
        say "PASS $1 ($3 s)"
    else
        failed=$((failed + 1))
        failures="$failures $1"
        say "FAIL $1 ($3 s, status $2)"
    fi
}

# Qt Test's output to a pipe may come back empty under Wine: each writes to a file. The tests
# of the windows run on Qt's offscreen platform but those that start the programs, which run
# on the X display (Wine passes WINEQT_X to a program as QT_X).
cd "$build"
for exe in ${DOSIX_WINE_TESTS:-tst_*.exe}; do
    name=${exe%.exe}
    platform=offscreen
    [ "$name" = tst_wineprograms ] && platform=windows
    begin=$(date +%s)
    WINEQT_QPA_PLATFORM=$platform timeout -k 10 "$limit" \
        wine "$exe" -o "Z:$work/$name.txt,txt" >"$work/$name.out" 2>&1
    status=$?
    [ -f "$work/$name.txt" ] && grep -E '^(FAIL!|XPASS|Totals:|QINFO|QWARN)|Loc:|Actual|Expected' \
        "$work/$name.txt" | grep -v '^Totals: .* 0 failed' | sed "s/^/  $name: /"
    [ "$status" -eq 0 ] || tail -n 20 "$work/$name.out"
    result "$name" "$status" "$(($(date +%s) - begin))"
done

# The installer, silently, with the desktop shortcut and dosix-run on the PATH; then its
# uninstaller. What it leaves must be nothing: no files, no shortcuts, no registry entries.
installer_test() {
    setup=$(ls "$dist"/*-setup.exe) || return 1
    folder="$WINEPREFIX/drive_c/Program Files/Pump Control"
    timeout -k 10 "$limit" wine "$setup" /S /DESKTOP /PATH || return 1
    for file in CalderDosixXE.exe dosix-run.exe dosix-plot.exe dosix-guard.exe Qt6Core.dll \
        platforms/qwindows.dll licences/LGPL-3.0-only.txt examples/example.ssc Uninstall.exe; do
        [ -f "$folder/$file" ] || {
            echo "not installed: $file"
            return 1
        }
    done
    for link in "ProgramData/Microsoft/Windows/Start Menu/Programs/Pump Control/Pump Control.lnk" \
        "users/Public/Desktop/Pump Control.lnk"; do
        [ -f "$WINEPREFIX/drive_c/$link" ] || {
            echo "no shortcut: $link"
            return 1
        }
    done
    key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\PumpControl'
    wine reg query "$key" /v DisplayVersion | grep -q "REG_SZ" || {
        echo "not in the list of programs"
        return 1
    }
    wine reg query 'HKLM\Software\Classes\CalderDosixXE.Script\shell\open\command' | grep -q -- '--edit' || {
        echo ".ssc files do not open in the program"
        return 1
    }
    environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
    wine reg query "$environment" /v Path | grep -q 'Pump Control' || {
        echo "dosix-run is not on the PATH"
        return 1
    }
    # The installed programs run: dosix-run reads the example script.
    timeout -k 10 60 wine "$folder/dosix-run.exe" --check "$folder/examples/example.ssc" |
        grep -q '^6 steps' || {
        echo "the installed dosix-run does not check the example"
        return 1
    }
    # The uninstaller copies itself away and removes the folder from there: wait for it.
    timeout -k 10 "$limit" wine "$folder/Uninstall.exe" /S || return 1
    tries=300
    while [ -e "$folder" ] && [ "$tries" -gt 0 ]; do
        tries=$((tries - 1))
        sleep 0.1
    done
    wineserver -w
    [ ! -e "$folder" ] || {
        echo "left behind:"
        find "$folder"
        return 1
    }
    for link in "ProgramData/Microsoft/Windows/Start Menu/Programs/Pump Control" \
        "users/Public/Desktop/Pump Control.lnk"; do
        [ ! -e "$WINEPREFIX/drive_c/$link" ] || {
            echo "left behind: $link"
            return 1
        }
    done
    for left in "$key" 'HKLM\Software\Classes\CalderDosixXE.Script' 'HKLM\Software\Classes\.ssc' \
        'HKLM\Software\Vantisk\Pump Control'; do
        if wine reg query "$left" >/dev/null 2>&1; then
            echo "left behind in the registry: $left"
            return 1
        fi
    done
    if wine reg query "$environment" /v Path | grep -q 'Pump Control'; then
        echo "left behind on the PATH"
        return 1
    fi
}
begin=$(date +%s)
installer_test >"$work/installer.log" 2>&1
status=$?
[ "$status" -eq 0 ] || cat "$work/installer.log"
result installer "$status" "$(($(date +%s) - begin))"

say "Windows tests under Wine: $(($(date +%s) - started)) s"
[ -z "$failures" ] || say "failed:$failures"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
