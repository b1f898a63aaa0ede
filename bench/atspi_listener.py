#!/usr/bin/python3
# A screen-reader-like client of the accessibility bus (AT-SPI) for the benchmarks: it
# registers for every object, window and focus event and, for each event, asks the object that
# sent it for its name, description, role and state, as a screen reader does, without waiting
# for the answers. Every 10 s, and when it is ended, it prints what it heard. Debian's
# python3-dbus and python3-gi; bench/run-atspi.sh starts it.
import signal
import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
address = dbus.SessionBus().get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(
    dbus_interface="org.a11y.Bus")
bus = dbus.bus.BusConnection(address)
registry = bus.get_object("org.a11y.atspi.Registry", "/org/a11y/atspi/registry")
for kind in ("object:", "window:", "focus:"):
    registry.RegisterEvent(kind, dbus.Array([], signature="s"), "",
                           dbus_interface="org.a11y.atspi.Registry")

counts = {"events": 0, "answers": 0, "errors": 0}
kinds = {}
start = time.monotonic()


def answered(*_):
    counts["answers"] += 1


def failed(*_):
    counts["errors"] += 1


def heard(*args, **where):
    counts["events"] += 1
    kind = where.get("member")
    if args and isinstance(args[0], str) and args[0]:
        kind = "%s:%s" % (kind, args[0])
    kinds[kind] = kinds.get(kind, 0) + 1
    if not where.get("sender") or not where.get("path"):
        return
    source = bus.get_object(where["sender"], where["path"], introspect=False)
    for name in ("Name", "Description"):
        source.Get("org.a11y.atspi.Accessible", name,
                   dbus_interface="org.freedesktop.DBus.Properties",
                   reply_handler=answered, error_handler=failed)
    for method in ("GetRole", "GetState"):
        getattr(source, method)(dbus_interface="org.a11y.atspi.Accessible",
                                reply_handler=answered, error_handler=failed)


for interface in ("org.a11y.atspi.Event.Object", "org.a11y.atspi.Event.Window",
                  "org.a11y.atspi.Event.Focus"):
    bus.add_signal_receiver(heard, dbus_interface=interface, member_keyword="member",
                            path_keyword="path", sender_keyword="sender")


def report():
    most = sorted(kinds.items(), key=lambda item: -item[1])[:6]
    print("atspi_listener: %4.0f s, %d events, %d answers, %d errors; most: %s" % (
        time.monotonic() - start, counts["events"], counts["answers"], counts["errors"], most),
        flush=True)
    return True


loop = GLib.MainLoop()


def end(*_):
    report()
    loop.quit()


GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, end)
GLib.timeout_add_seconds(10, report)
print("atspi_listener: listening on", address, flush=True)
loop.run()
sys.exit(0)
