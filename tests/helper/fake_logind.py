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
# REFUSED-LOCK session; GETALL session (its properties were read); SEAT (seat0's active
# session was read).
#
# Seats and sessions: seat0 exists once the test has shown somebody or nobody at it, through
# the test interface org.orvane.test.FakeLogind on /org/freedesktop/login1:
#   ShowSession(s id, u uid, s name, s class, s type, s desktop)  that session (made or
#       updated) becomes seat0's active one
#   ShowNobody()                                  seat0 has no active session
#   SetLockedHint(s id, b locked)                 as the session's desktop would set it
#   SetIdle(s id, b idle, d secondsAgo)           the idle hint, changed secondsAgo
#   RemoveSession(s id)                           the session ends
# Each emits what logind emits: PropertiesChanged of the seat (ActiveSession) and of the
# session (LockedHint; IdleHint, IdleSinceHint, IdleSinceHintMonotonic), SessionNew and
# SessionRemoved of the Manager. A session's own SetLockedHint and SetIdleHint (what desktops
# call) work as logind's: an idle hint set to what it is already changes nothing, not even
# its time. Sessions answer Properties.Get and GetAll like logind's.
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
#   lock-sets-hint                               a lock sets the session's LockedHint a
#                                                moment later, as GNOME's locker does
#   delay-properties                             answer Get and GetAll after 3 s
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


PROPERTIES = 'org.freedesktop.DBus.Properties'
SEAT = 'org.freedesktop.login1.Seat'
TEST = 'org.orvane.test.FakeLogind'
SEAT_PATH = '/org/freedesktop/login1/seat/seat0'


def usec(seconds):
    return dbus.UInt64(int(max(seconds, 0) * 1000000))


def unknown_property(name):
    return dbus.exceptions.DBusException('No such property ' + name,
                                         name='org.freedesktop.DBus.Error.UnknownProperty')


def slow_properties():
    if switch('delay-properties'):
        time.sleep(3)


class Session(dbus.service.Object):
    def __init__(self, bus, sid):
        super().__init__(bus, '/org/freedesktop/login1/session/' + sid)
        self.sid = sid
        self.path = '/org/freedesktop/login1/session/' + sid
        now_real, now_mono = time.time(), time.monotonic()
        self.props = {
            'Id': dbus.String(sid), 'Name': dbus.String(''),
            'User': dbus.Struct((dbus.UInt32(0), dbus.ObjectPath('/org/freedesktop/login1/user/_0')),
                                signature='uo'),
            'Class': dbus.String('user'), 'Type': dbus.String('unspecified'),
            'Desktop': dbus.String(''), 'Active': dbus.Boolean(False),
            'State': dbus.String('online'), 'LockedHint': dbus.Boolean(False),
            'IdleHint': dbus.Boolean(False), 'IdleSinceHint': dbus.UInt64(0),
            'IdleSinceHintMonotonic': dbus.UInt64(0),
            'Timestamp': usec(now_real), 'TimestampMonotonic': usec(now_mono),
        }

    def change(self, **values):
        self.props.update(values)
        self.PropertiesChanged(SESSION, dbus.Dictionary(values, signature='sv'),
                               dbus.Array([], signature='s'))

    def set_locked(self, locked):
        self.change(LockedHint=dbus.Boolean(locked))
        log.write('LOCKEDHINT %s %s\n' % (self.sid, 'true' if locked else 'false'))

    def set_idle(self, idle, seconds_ago=0.0):
        self.change(IdleHint=dbus.Boolean(idle),
                    IdleSinceHint=usec(time.time() - seconds_ago),
                    IdleSinceHintMonotonic=usec(time.monotonic() - seconds_ago))
        log.write('IDLEHINT %s %s\n' % (self.sid, 'true' if idle else 'false'))

    @dbus.service.method(SESSION)
    def Lock(self):
        lock(self.sid)

    @dbus.service.method(SESSION, in_signature='b')
    def SetLockedHint(self, locked):
        self.set_locked(bool(locked))

    @dbus.service.method(SESSION, in_signature='b')
    def SetIdleHint(self, idle):
        if bool(idle) != bool(self.props['IdleHint']):
            self.set_idle(bool(idle))

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        slow_properties()
        if interface != SESSION or name not in self.props:
            raise unknown_property(name)
        return self.props[name]

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        slow_properties()
        log.write('GETALL %s\n' % self.sid)
        return dbus.Dictionary(self.props if interface == SESSION else {}, signature='sv')

    @dbus.service.signal(PROPERTIES, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Seat(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, SEAT_PATH)
        self.active = ('', '/')

    def show(self, sid, path):
        self.active = (sid, path)
        self.PropertiesChanged(SEAT, dbus.Dictionary(
            {'ActiveSession': dbus.Struct((sid, dbus.ObjectPath(path)), signature='so')},
            signature='sv'), dbus.Array([], signature='s'))

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        slow_properties()
        if interface != SEAT or name not in ('ActiveSession', 'Id'):
            raise unknown_property(name)
        log.write('SEAT\n')
        if name == 'Id':
            return dbus.String('seat0')
        return dbus.Struct((self.active[0], dbus.ObjectPath(self.active[1])), signature='so')

    @dbus.service.signal(PROPERTIES, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


def lock(sid):
    if switch('refuse-lock'):
        log.write('REFUSED-LOCK %s\n' % sid)
        raise denied('Locking refused by the test')
    log.write('LOCK %s\n' % sid)
    session = manager.sessions.get(sid) if manager is not None else None
    if session is not None and switch('lock-sets-hint'):
        GLib.timeout_add(200, lambda: session.set_locked(True) and False)


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/login1')
        self.bus = bus
        self.sessions = {}
        self.seat0 = None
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

    @dbus.service.signal(MANAGER, signature='so')
    def SessionNew(self, sid, path):
        pass

    @dbus.service.signal(MANAGER, signature='so')
    def SessionRemoved(self, sid, path):
        pass

    def seat(self):
        if self.seat0 is None:
            self.seat0 = Seat(self.bus)
        return self.seat0

    def session(self, sid):
        if sid not in self.sessions:
            raise dbus.exceptions.DBusException('No session ' + sid,
                                                name='org.freedesktop.login1.NoSuchSession')
        return self.sessions[sid]

    @dbus.service.method(TEST, in_signature='sussss')
    def ShowSession(self, sid, uid, name, cls, kind, desktop):
        new = sid not in self.sessions
        path = self.session_path(sid)
        session = self.sessions[sid]
        session.props.update(Name=dbus.String(name), Class=dbus.String(cls),
                             Type=dbus.String(kind), Desktop=dbus.String(desktop),
                             User=dbus.Struct((dbus.UInt32(uid), dbus.ObjectPath(
                                 '/org/freedesktop/login1/user/_%d' % uid)), signature='uo'))
        if new:
            self.SessionNew(sid, path)
        for other in self.sessions.values():
            if other is not session and other.props['Active']:
                other.change(Active=dbus.Boolean(False))
        session.change(Active=dbus.Boolean(True))
        self.seat().show(sid, path)
        log.write('SHOW %s\n' % sid)

    @dbus.service.method(TEST)
    def ShowNobody(self):
        self.seat().show('', '/')
        log.write('NOBODY\n')

    @dbus.service.method(TEST, in_signature='sb')
    def SetLockedHint(self, sid, locked):
        self.session(sid).set_locked(bool(locked))

    @dbus.service.method(TEST, in_signature='sbd')
    def SetIdle(self, sid, idle, seconds_ago):
        self.session(sid).set_idle(bool(idle), float(seconds_ago))

    @dbus.service.method(TEST, in_signature='s')
    def RemoveSession(self, sid):
        session = self.session(sid)
        del self.sessions[sid]
        if self.seat0 is not None and self.seat0.active[0] == sid:
            self.seat0.show('', '/')
        session.remove_from_connection()
        self.SessionRemoved(sid, session.path)
        log.write('REMOVED %s\n' % sid)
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
