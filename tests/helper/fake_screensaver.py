#!/usr/bin/python3
# Fake org.freedesktop.ScreenSaver for the helper's tests, on a private session
# bus; logs one line per call (Debian's /usr/bin/python3: python3-dbus,
# python3-gi).
#
# usage: fake_screensaver.py BUS_ADDRESS LOGFILE CONTROL_DIR
#
# Log lines: READY; LOCK; REFUSED-LOCK; INHIBIT application|reason cookie;
# REFUSED-INHIBIT; UNINHIBIT cookie.
# Switches, read at every call (files in CONTROL_DIR): refuse-screensaver-lock,
# refuse-screensaver-inhibit.
import os, sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

IFACE = 'org.freedesktop.ScreenSaver'
address, logpath, control = sys.argv[1], sys.argv[2], sys.argv[3]
log = open(logpath, 'a', buffering=1)


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/ScreenSaver')
        self.next_cookie = 41

    @dbus.service.method(IFACE)
    def Lock(self):
        if os.path.exists(os.path.join(control, 'refuse-screensaver-lock')):
            log.write('REFUSED-LOCK\n')
            raise dbus.exceptions.DBusException('Locking refused by the test',
                                                name='org.freedesktop.DBus.Error.AccessDenied')
        log.write('LOCK\n')

    @dbus.service.method(IFACE, in_signature='ss', out_signature='u')
    def Inhibit(self, application, reason):
        if os.path.exists(os.path.join(control, 'refuse-screensaver-inhibit')):
            log.write('REFUSED-INHIBIT\n')
            raise dbus.exceptions.DBusException('Inhibiting refused by the test',
                                                name='org.freedesktop.DBus.Error.AccessDenied')
        self.next_cookie += 1
        log.write('INHIBIT %s|%s %d\n' % (application, reason, self.next_cookie))
        return dbus.UInt32(self.next_cookie)

    @dbus.service.method(IFACE, in_signature='u')
    def UnInhibit(self, cookie):
        log.write('UNINHIBIT %d\n' % cookie)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
name = dbus.service.BusName('org.freedesktop.ScreenSaver', bus)
saver = ScreenSaver(bus)
log.write('READY\n')
GLib.MainLoop().run()
