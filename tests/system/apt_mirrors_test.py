#!/usr/bin/python3
"""Which Debian mirrors the real-system tests bootstrap from, read from a machine's apt sources."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

import container  # noqa: E402

DEBIAN_SOURCES = """\
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
"""

LOCAL_MIRROR_SOURCES = """\
# A mirror on the local network, and a disabled stanza before it.
Types: deb
URIs: http://old.example/debian
Suites: bookworm
Enabled: no

Types: deb-src deb
URIs:
 http://mirror.lan:3142/deb.debian.org/debian/
 http://second.lan/debian
Suites:
 bookworm
 bookworm-updates
Components: main

Types: deb
URIs: http://mirror.lan:3142/security.debian.org/debian-security
Suites: bookworm-security
"""


class AptMirrors(unittest.TestCase):
    def mirrors(self, sources=None, sources_list=None):
        with tempfile.TemporaryDirectory() as temporary:
            root = Path(temporary)
            directory = root / "sources.list.d"
            directory.mkdir()
            for name, text in (sources or {}).items():
                (directory / name).write_text(text)
            listed = root / "sources.list"
            if sources_list is not None:
                listed.write_text(sources_list)
            return container.apt_mirrors(directory, listed, "bookworm")

    def test_mirrors_from_the_machines_sources(self):
        cases = [
            ("the Debian default", {"debian.sources": DEBIAN_SOURCES}, None,
             ("http://deb.debian.org/debian", "http://deb.debian.org/debian-security")),
            ("a local proxy, continuation lines, a disabled stanza, a trailing slash",
             {"local.sources": LOCAL_MIRROR_SOURCES}, None,
             ("http://mirror.lan:3142/deb.debian.org/debian",
              "http://mirror.lan:3142/security.debian.org/debian-security")),
            ("deb822 files win over sources.list",
             {"debian.sources": DEBIAN_SOURCES}, "deb http://list.example/debian bookworm main\n",
             ("http://deb.debian.org/debian", "http://deb.debian.org/debian-security")),
            ("only files named *.sources count",
             {"debian.sources.disabled": DEBIAN_SOURCES},
             "deb [arch=amd64 signed-by=/k.gpg] http://list.example/debian bookworm main # c\n"
             "# deb http://commented.example/debian bookworm main\n"
             "deb-src http://src.example/debian bookworm main\n"
             "deb http://list.example/debian-security bookworm-security main\n",
             ("http://list.example/debian", "http://list.example/debian-security")),
            ("a machine of another Debian release: its archive serves",
             {"debian.sources": DEBIAN_SOURCES.replace("bookworm", "trixie")}, None,
             ("http://deb.debian.org/debian", "http://deb.debian.org/debian-security")),
            ("nothing usable: the defaults are the caller's",
             {"ubuntu.sources": "Types: deb\nURIs: http://archive.ubuntu.com/ubuntu\n"
                                "Suites: noble\n",
              "cdrom.sources": "Types: deb\nURIs: cdrom:[Debian]/\nSuites: bookworm\n"},
             None, (None, None)),
            ("no sources at all", {}, None, (None, None)),
        ]
        for name, sources, sources_list, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.mirrors(sources, sources_list), expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
