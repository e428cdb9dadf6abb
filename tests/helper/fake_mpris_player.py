#!/usr/bin/python3
# Fake MPRIS2 media player for the tests: owns org.mpris.MediaPlayer2.NAME on the session bus
# of DBUS_SESSION_BUS_ADDRESS, starts in the given PlaybackStatus, logs each method call on its
# own line and "READY" once its name is on the bus (Debian's /usr/bin/python3: python3-dbus,
# python3-gi).
#
# usage: fake_mpris_player.py LOGFILE NAME STATUS
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
ROOT, PLAYER, PROPS = 'org.mpris.MediaPlayer2', 'org.mpris.MediaPlayer2.Player', 'org.freedesktop.DBus.Properties'
log = open(sys.argv[1], 'a', buffering=1)

class Fake(dbus.service.Object):
    def __init__(self, bus, status):
        super().__init__(bus, '/org/mpris/MediaPlayer2')
        self.p = {ROOT: {'Identity': 'Fake Player', 'CanQuit': True, 'CanRaise': False,
                         'HasTrackList': False, 'SupportedUriSchemes': dbus.Array([], 's'),
                         'SupportedMimeTypes': dbus.Array([], 's')},
                  PLAYER: {'PlaybackStatus': status, 'LoopStatus': 'None', 'Rate': 1.0,
                           'Shuffle': False, 'Volume': 1.0, 'Position': dbus.Int64(0),
                           'MinimumRate': 1.0, 'MaximumRate': 1.0,
                           'Metadata': dbus.Dictionary({}, 'sv'),
                           'CanGoNext': True, 'CanGoPrevious': True, 'CanPlay': True,
                           'CanPause': True, 'CanSeek': False, 'CanControl': True}}
    def rec(self, what): log.write(what + '\n')
    def status(self, s):
        self.p[PLAYER]['PlaybackStatus'] = s
        self.PropertiesChanged(PLAYER, {'PlaybackStatus': s}, [])
    @dbus.service.method(PLAYER)
    def PlayPause(self):
        self.rec('PlayPause')
        self.status('Paused' if self.p[PLAYER]['PlaybackStatus'] == 'Playing' else 'Playing')
    @dbus.service.method(PLAYER)
    def Play(self): self.rec('Play'); self.status('Playing')
    @dbus.service.method(PLAYER)
    def Pause(self): self.rec('Pause'); self.status('Paused')
    @dbus.service.method(PLAYER)
    def Stop(self): self.rec('Stop'); self.status('Stopped')
    @dbus.service.method(PLAYER)
    def Next(self): self.rec('Next')
    @dbus.service.method(PLAYER)
    def Previous(self): self.rec('Previous')
    @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
    def Get(self, iface, prop): return self.p[iface][prop]
    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface): return self.p.get(iface, {})
    @dbus.service.signal(PROPS, signature='sa{sv}as')
    def PropertiesChanged(self, iface, changed, invalidated): pass

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName('org.mpris.MediaPlayer2.' + sys.argv[2], bus)
player = Fake(bus, sys.argv[3])
log.write('READY\n')
GLib.MainLoop().run()
