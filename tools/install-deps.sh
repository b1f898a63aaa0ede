#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is missing, and the
# packages named as arguments (those only one step needs, such as the fuzzing's clang).
set -e
# The X11 tests run on a virtual X server with a window manager (openbox), look at it with
# xprop (x11-utils) and type through the XTEST extension (libxtst-dev).
# The window's icon is an SVG drawing: Qt's SVG icon engine (libqt6svg6) draws it.
# The run chart is drawn with Qt Charts (qt6-charts-dev, whose CMake package needs Qt's OpenGL
# one, libqt6opengl6-dev) and saved as SVG with Qt SVG (qt6-svg-dev).
# The network front end speaks MQTT through libmosquitto (libmosquitto-dev, found with pkgconf);
# its tests run a real broker (mosquitto, with mosquitto_passwd) and make TLS certificates with
# openssl.
# The HTTP front end's event socket is Qt WebSockets (qt6-websockets-dev); its page is tested in
# a real browser, Debian's chromium, headless.
packages="build-essential cmake pkgconf qt6-base-dev qt6-serialport-dev qt6-multimedia-dev \
qt6-charts-dev libqt6opengl6-dev qt6-svg-dev qt6-qpa-plugins libqt6svg6 fonts-liberation fonts-dejavu-core xvfb xauth openbox x11-utils \
libx11-dev libxtst-dev libmosquitto-dev mosquitto openssl qt6-websockets-dev chromium $*"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi
