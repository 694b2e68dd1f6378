#!/usr/bin/env python3
"""A stand-in for the desktop portal's settings on the session bus: it takes
org.freedesktop.portal.Desktop and answers Read and ReadOne for org.freedesktop.appearance
color-scheme with the number last written on its standard input ("none": no such setting, as a
portal without it answers). It prints "ready" once the name is held, and "set N" after each line."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

INTERFACE = "org.freedesktop.portal.Settings"


class NotFound(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.portal.Error.NotFound"


class Settings(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = None

    def value(self, namespace, key):
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme") or \
                self.scheme is None:
            raise NotFound("Requested setting not found")
        return dbus.UInt32(self.scheme)

    # As the portal answers it: the value in a variant of its own, inside the reply's variant.
    @dbus.service.method(INTERFACE, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        return _variant(self.value(namespace, key))

    @dbus.service.method(INTERFACE, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        return self.value(namespace, key)


def _variant(value):
    # dbus-python marks a value to be sent inside a further variant by its variant_level.
    return dbus.UInt32(value, variant_level=2)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    settings = Settings(bus)
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()

    def line(source, condition):
        text = source.readline()
        if not text:
            loop.quit()
            return False
        text = text.strip()
        settings.scheme = None if text == "none" else int(text)
        print("set", text, flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, line)
    loop.run()
    del name, settings


if __name__ == "__main__":
    main()
