#!/usr/bin/python3
"""Stands in for a user's desktop inside the test container.

Run as the process of a real login session of the user (seat0, made through PAM), it does the
two things of a desktop that the flows need:
 - screen locker: when logind asks its session to lock (the Lock signal), it sets the
   session's LockedHint, as real lockers do once the screen is locked;
 - media player: an MPRIS player on the user's session bus that is paused and records every
   call it receives.
Usage: desktop_standin.py LOGFILE. Each event is one line of LOGFILE; READY once both are up.
"""

import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

LOGIN = "org.freedesktop.login1"
ROOT = "org.mpris.MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
PROPERTIES = "org.freedesktop.DBus.Properties"

log = open(sys.argv[1], "a", buffering=1)


def record(event):
    log.write(event + "\n")


class Player(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/mpris/MediaPlayer2")
        self.properties = {
            ROOT: {
                "Identity": "Stand-in Player",
                "CanQuit": False,
                "CanRaise": False,
                "HasTrackList": False,
                "SupportedUriSchemes": dbus.Array([], "s"),
                "SupportedMimeTypes": dbus.Array([], "s"),
            },
            PLAYER: {
                "PlaybackStatus": "Paused",
                "Rate": 1.0,
                "Volume": 1.0,
                "Position": dbus.Int64(0),
                "Metadata": dbus.Dictionary(
                    {"mpris:trackid": dbus.ObjectPath("/org/mpris/MediaPlayer2/track/1")}, "sv"
                ),
                "CanGoNext": True,
                "CanGoPrevious": True,
                "CanPlay": True,
                "CanPause": True,
                "CanSeek": False,
                "CanControl": True,
            },
        }

    def set_status(self, status):
        self.properties[PLAYER]["PlaybackStatus"] = status
        self.PropertiesChanged(PLAYER, {"PlaybackStatus": status}, [])

    @dbus.service.method(PLAYER)
    def PlayPause(self):
        record("PlayPause")
        playing = self.properties[PLAYER]["PlaybackStatus"] == "Playing"
        self.set_status("Paused" if playing else "Playing")

    @dbus.service.method(PLAYER)
    def Play(self):
        record("Play")
        self.set_status("Playing")

    @dbus.service.method(PLAYER)
    def Pause(self):
        record("Pause")
        self.set_status("Paused")

    @dbus.service.method(PLAYER)
    def Stop(self):
        record("Stop")
        self.set_status("Stopped")

    @dbus.service.method(PLAYER)
    def Next(self):
        record("Next")

    @dbus.service.method(PLAYER)
    def Previous(self):
        record("Previous")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties[interface][name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties.get(interface, {})

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

    system = dbus.SystemBus()
    manager = dbus.Interface(
        system.get_object(LOGIN, "/org/freedesktop/login1"), LOGIN + ".Manager"
    )
    session_path = manager.GetSession(os.environ["XDG_SESSION_ID"])
    session = dbus.Interface(system.get_object(LOGIN, session_path), LOGIN + ".Session")

    def on_lock():
        session.SetLockedHint(True)
        record("Lock")

    def on_unlock():
        session.SetLockedHint(False)
        record("Unlock")

    system.add_signal_receiver(on_lock, "Lock", LOGIN + ".Session", LOGIN, session_path)
    system.add_signal_receiver(on_unlock, "Unlock", LOGIN + ".Session", LOGIN, session_path)

    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS") or (
        f"unix:path={os.environ['XDG_RUNTIME_DIR']}/bus"
    )
    session_bus = dbus.bus.BusConnection(address)
    name = dbus.service.BusName("org.mpris.MediaPlayer2.orvstandin", session_bus)
    player = Player(session_bus)

    record("READY")
    GLib.MainLoop().run()
    del name, player


if __name__ == "__main__":
    main()
