#!/usr/bin/python3
# Fake logind for the helper's tests: owns org.freedesktop.login1 on a private
# bus and logs one line per call (use Debian's /usr/bin/python3: python3-dbus,
# python3-gi).
#
# usage: fake_logind.py BUS_ADDRESS LOGFILE CONTROL_DIR
#
# Log lines: READY; INHIBIT what|who|why|mode; DELAYING what; HELD what pid=PID uid=UID
# (granted to that caller); RELEASED what pid=PID (the caller closed its end of the
# inhibitor); REFUSED-INHIBIT what; LIST (ListInhibitors was called); LOCK session;
# REFUSED-LOCK session.
#
# Inhibitors follow polkit's shipped policy for a caller outside any active session
# (allow_any of the org.freedesktop.login1.inhibit-* actions): a "block" lock on idle is
# granted, and "delay" locks on sleep and shutdown; a "block" lock on sleep or shutdown,
# and any lock on the handle-* keys, is refused with AccessDenied. This fake has no
# sessions, so every caller is outside one, like a process a root service starts.
# ListInhibitors lists the inhibitors held, as logind does, until their holders close them.
# Switches, read at every call (files in CONTROL_DIR):
#   refuse-inhibit-idle, refuse-inhibit-sleep   refuse that inhibitor anyway
#   delay-inhibit                                answer Inhibit after 3 s
#   delay-list                                   answer ListInhibitors after 3 s
#   grant-block                                  grant every lock, as logind grants root (a
#                                                package manager's block on shutdown)
#   refuse-lock                                  refuse LockSession / Session.Lock
import os, sys, time, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

MANAGER = 'org.freedesktop.login1.Manager'
SESSION = 'org.freedesktop.login1.Session'
address, logpath, control = sys.argv[1], sys.argv[2], sys.argv[3]
log = open(logpath, 'a', buffering=1)


def switch(name):
    return os.path.exists(os.path.join(control, name))


ALLOWED_OUTSIDE_SESSION = {('idle', 'block'), ('idle', 'delay'), ('sleep', 'delay'),
                           ('shutdown', 'delay')}


def denied(text):
    return dbus.exceptions.DBusException(text, name='org.freedesktop.DBus.Error.AccessDenied')


class Session(dbus.service.Object):
    def __init__(self, bus, sid):
        super().__init__(bus, '/org/freedesktop/login1/session/' + sid)
        self.sid = sid

    @dbus.service.method(SESSION)
    def Lock(self):
        lock(self.sid)


def lock(sid):
    if switch('refuse-lock'):
        log.write('REFUSED-LOCK %s\n' % sid)
        raise denied('Locking refused by the test')
    log.write('LOCK %s\n' % sid)


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/login1')
        self.bus = bus
        self.sessions = {}
        self.held = []  # (what, who, why, mode, uid, pid) of the inhibitors granted and held

    def session_path(self, sid):
        if sid not in self.sessions:
            self.sessions[sid] = Session(self.bus, sid)
        return dbus.ObjectPath('/org/freedesktop/login1/session/' + sid)

    def caller(self, sender):
        bus_daemon = dbus.Interface(self.bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'),
                                    'org.freedesktop.DBus')
        return (int(bus_daemon.GetConnectionUnixProcessID(sender)),
                int(bus_daemon.GetConnectionUnixUser(sender)))

    @dbus.service.method(MANAGER, in_signature='ssss', out_signature='h', sender_keyword='sender')
    def Inhibit(self, what, who, why, mode, sender=None):
        if switch('delay-inhibit'):
            log.write('DELAYING %s\n' % what)
            time.sleep(3)
        log.write('INHIBIT %s|%s|%s|%s\n' % (what, who, why, mode))
        if switch('refuse-inhibit-' + what):
            log.write('REFUSED-INHIBIT %s\n' % what)
            raise denied('Inhibitor refused by the test')
        if not switch('grant-block') and any((key, mode) not in ALLOWED_OUTSIDE_SESSION
                                             for key in what.split(':')):
            log.write('REFUSED-INHIBIT %s\n' % what)
            raise denied('Access denied')
        pid, uid = self.caller(sender)
        # Like logind: hand out the writing end of a pipe and watch the
        # reading end; end of file means every copy was closed (released).
        readable, writable = os.pipe()
        handed = dbus.types.UnixFd(writable)   # duplicates the descriptor
        os.close(writable)

        held = (what, who, why, mode, uid, pid)
        self.held.append(held)

        def closed(fd, condition):
            log.write('RELEASED %s pid=%d\n' % (what, pid))
            self.held.remove(held)
            os.close(fd)
            return False
        GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, readable, GLib.IOCondition.HUP | GLib.IOCondition.ERR, closed)
        log.write('HELD %s pid=%d uid=%d\n' % (what, pid, uid))
        return handed

    @dbus.service.method(MANAGER, in_signature='', out_signature='a(ssssuu)')
    def ListInhibitors(self):
        if switch('delay-list'):
            time.sleep(3)
        log.write('LIST\n')
        return dbus.Array([dbus.Struct((what, who, why, mode, dbus.UInt32(uid), dbus.UInt32(pid)),
                                       signature='ssssuu')
                           for what, who, why, mode, uid, pid in self.held],
                          signature='(ssssuu)')

    @dbus.service.method(MANAGER, in_signature='s')
    def LockSession(self, sid):
        lock(sid)

    @dbus.service.method(MANAGER, in_signature='s', out_signature='o')
    def GetSession(self, sid):
        return self.session_path(sid)

    @dbus.service.signal(MANAGER, signature='b')
    def PrepareForSleep(self, start):
        log.write('PREPARE-FOR-SLEEP %s\n' % bool(start))

    # Not logind's: the test's way to play a suspend (True) and the resume after it (False).
    @dbus.service.method('orv.test.Sleep', in_signature='b')
    def Sleep(self, start):
        self.PrepareForSleep(start)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
name = dbus.service.BusName('org.freedesktop.login1', bus)
manager = Manager(bus)
log.write('READY\n')
GLib.MainLoop().run()
