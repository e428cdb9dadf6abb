#!/usr/bin/python3
"""Publishes many fake _orv._tcp services through the avahi-daemon of the system bus it is given
(the test's own, in its network namespace), as a flood of advertisements would, and keeps them
until it is ended.

    fake_services.py COUNT [TXT ...]

Each service is "fake N" on port 9000 + N % 1000, with the TXT strings given (and its own
hostname=fakeN). It prints "published COUNT" once every entry group is committed."""

import sys
import time

import dbus


def main():
    count = int(sys.argv[1])
    extra = sys.argv[2:]
    bus = dbus.SystemBus()
    server = dbus.Interface(bus.get_object("org.freedesktop.Avahi", "/"),
                            "org.freedesktop.Avahi.Server")
    groups = []
    # avahi-daemon takes at most 32 entries in one group (entries-per-entry-group-max).
    for start in range(0, count, 32):
        group = dbus.Interface(bus.get_object("org.freedesktop.Avahi", server.EntryGroupNew()),
                               "org.freedesktop.Avahi.EntryGroup")
        for i in range(start, min(count, start + 32)):
            txt = [f"hostname=fake{i}".encode()] + [t.encode("utf-8", "surrogateescape")
                                                     for t in extra]
            group.AddService(dbus.Int32(-1), dbus.Int32(-1), dbus.UInt32(0), f"fake {i}",
                             "_orv._tcp", "", "", dbus.UInt16(9000 + i % 1000),
                             [dbus.Array([dbus.Byte(b) for b in t], signature="y") for t in txt])
        group.Commit()
        groups.append(group)
    print(f"published {count}", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
