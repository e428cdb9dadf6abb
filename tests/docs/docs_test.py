#!/usr/bin/python3
"""The manual pages and the bash completion against the built programs they describe."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ARGS = None
MAN_PAGES = ["orv-daemon.8", "orvane-settings.8", "orv-helper.1"]


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, **kwargs)


def man_text(page):
    """The page as plain text, the way man shows it (no hyphenation, ASCII hyphens)."""
    result = run(["groff", "-man", "-Tascii", "-P-cbou", str(ARGS.source / "docs/man" / page)])
    assert result.returncode == 0, result.stderr
    return result.stdout


def section(page, heading):
    """The text of one section of a formatted page (headings stand at the start of a line)."""
    body = page.split(f"\n{heading}\n", 1)[1]
    following = re.search(r"(?m)^[A-Z][A-Z ]+$", body)
    return body[: following.start()] if following else body


def markdown_pages():
    """The README and every page under docs/."""
    return [ARGS.source / "README.md", *sorted((ARGS.source / "docs").glob("*.md"))]


def anchor(heading):
    """The anchor a Markdown renderer (GitHub's) gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    text = re.sub(r"(?ms)^```.*?^```", "", path.read_text())
    return {anchor(heading) for heading in re.findall(r"(?m)^#{1,6} +(.+)$", text)}


def links(path):
    """(target, fragment) of every relative link of a page, code blocks left out."""
    text = re.sub(r"(?ms)^```.*?^```", "", path.read_text())
    text = re.sub(r"`[^`\n]*`", "", text)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        file, _, fragment = target.partition("#")
        yield target, (path.parent / file).resolve() if file else path, fragment


def daemon_variables():
    """Every ORV_* variable name that the daemon's sources spell as a string of its own."""
    names = set()
    roots = [ARGS.source / "orv_daemon", ARGS.source / "OrvaneShared"]
    for root in roots:
        for path in root.rglob("*"):
            # The words shared with the session helper name its variables as well; the
            # daemon's own reads of them appear in its sources again.
            if path.suffix in (".cpp", ".hpp") and path.name != "HelperVocabulary.hpp":
                names.update(re.findall(r'"(ORV_[A-Z0-9_]+)"', path.read_text(errors="replace")))
    return names


def settings_help():
    result = run([ARGS.settings_client, "--help"])
    assert result.returncode == 0, result.stderr
    return result.stdout


def settings_commands(help_text):
    """The commands listed under "Commands:" in orvane-settings --help."""
    section = help_text.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return {match for match in re.findall(r"^  ([a-z][a-z-]*)", section, re.MULTILINE)}


def settings_command_options(help_text):
    """{command: options} as orvane-settings --help lists them: an option line belongs to the
    command above it, or to the commands it names in parentheses."""
    section = help_text.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    options = {}
    command = None
    for line in section.split("\n"):
        if match := re.match(r"^  ([a-z][a-z-]*)", line):
            command = match.group(1)
            options.setdefault(command, set())
        elif match := re.match(r"^ {6}(--[a-z][a-z-]*)(?:\s+[A-Z]+)?(?:\s+\(([a-z, -]+)\))?", line):
            owners = match.group(2).split(", ") if match.group(2) else [command]
            for owner in owners:
                options.setdefault(owner, set()).add(match.group(1))
    return options


def complete(line, directory):
    """What the completion offers for `line` (the cursor at its end), in order."""
    script = r"""
set -e
source "$1"
read -ra COMP_WORDS <<<"$2"
[[ $2 == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_orvane_settings
printf '%s\n' "${COMPREPLY[@]}" | sort
"""
    result = run(["bash", "-c", script, "complete",
                  str(ARGS.source / "docs/completion/orvane-settings"), line], cwd=directory)
    assert result.returncode == 0, result.stderr
    return [word for word in result.stdout.split("\n") if word]


class ManPages(unittest.TestCase):
    def test_pages_format_without_warnings(self):
        for page in MAN_PAGES:
            with self.subTest(page):
                result = run(["groff", "-man", "-Tutf8", "-ww", "-z",
                              str(ARGS.source / "docs/man" / page)])
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                if shutil.which("man"):
                    shown = run(["man", "-l", str(ARGS.source / "docs/man" / page)],
                                env={**os.environ, "MANPAGER": "cat", "MANWIDTH": "80"})
                    self.assertEqual(shown.returncode, 0, shown.stderr)
                    self.assertIn("NAME", shown.stdout)

    def test_every_daemon_variable_is_in_the_help_and_the_page(self):
        variables = daemon_variables()
        # The search itself must find the well-known ones.
        self.assertTrue({"ORV_PORT", "ORV_DRY_RUN", "ORV_CONFIG_DIR"} <= variables, variables)
        result = run([ARGS.daemon, "--help"])
        self.assertEqual(result.returncode, 0, result.stderr)
        page = man_text("orv-daemon.8")
        environment = section(page, "ENVIRONMENT")
        for name in sorted(variables):
            with self.subTest(name):
                self.assertIn(name, result.stdout)
                self.assertRegex(environment, rf"(?m)^ +{name}$")

    def test_every_settings_command_and_option_is_in_the_page(self):
        help_text = settings_help()
        page = man_text("orvane-settings.8")
        commands_section = section(page, "COMMANDS")
        for command in sorted(settings_commands(help_text)):
            with self.subTest(command):
                self.assertRegex(commands_section, rf"(?m)^ +{command}\b")
        for option in sorted(set(re.findall(r"--[a-z][a-z-]*", help_text))):
            with self.subTest(option):
                self.assertIn(option, page)

    def test_each_command_has_its_options_in_the_page(self):
        help_text = settings_help()
        page = man_text("orvane-settings.8")
        synopsis = section(page, "SYNOPSIS")
        commands_section = section(page, "COMMANDS")
        per_command = settings_command_options(help_text)
        # The parse itself must see what the help says of set-password.
        self.assertEqual(per_command.get("set-password"), {"--stdin", "--keep-devices", "--config-dir"})
        for command, options in sorted(per_command.items()):
            for option in sorted(options):
                with self.subTest(command=command, option=option):
                    self.assertRegex(synopsis, rf"(?m)^ +orvane-settings {command}\b.*{option}\b")
                    self.assertRegex(commands_section, rf"(?m)^ +{command}\b.*{option}\b")


class Pages(unittest.TestCase):
    def test_every_link_between_the_pages_resolves(self):
        pages = markdown_pages()
        self.assertGreater(len(pages), 5, pages)
        for page in pages:
            for target, path, fragment in links(page):
                with self.subTest(page=page.name, link=target):
                    self.assertTrue(path.exists(), f"{target}: no such file")
                    if fragment:
                        self.assertIn(fragment, anchors(path))

    def test_the_readme_leads_to_every_page(self):
        readme = ARGS.source / "README.md"
        linked = {path for _, path, _ in links(readme)}
        for page in markdown_pages()[1:]:
            with self.subTest(page.name):
                self.assertIn(page, linked)

    def test_the_package_ships_every_page(self):
        rules = (ARGS.source / "packaging/CMakeLists.txt").read_text()
        listed = re.search(r"set\(ORV_DOC_PAGES([^)]*)\)", rules).group(1).split()
        self.assertEqual(sorted(listed), sorted(page.stem for page in markdown_pages()[1:]))


class Completion(unittest.TestCase):
    def setUp(self):
        temporary = tempfile.TemporaryDirectory(prefix="orv-completion-")
        self.addCleanup(temporary.cleanup)
        self.directory = Path(temporary.name)
        for name in ("bundle", "config"):
            (self.directory / name).mkdir()
        (self.directory / "notes.txt").write_text("a file, never offered\n")

    def test_offers_what_the_client_accepts(self):
        commands = sorted(settings_commands(settings_help()))
        cases = [
            ("orvane-settings ", commands),
            ("orvane-settings s", ["set-password", "status"]),
            ("orvane-settings -", ["--help", "--version"]),
            ("orvane-settings install ", ["bundle", "config"]),
            ("orvane-settings install b", ["bundle"]),
            ("orvane-settings install bundle ", []),
            ("orvane-settings set-password ", ["--config-dir", "--keep-devices", "--stdin"]),
            ("orvane-settings set-password --stdin -", ["--config-dir", "--keep-devices"]),
            ("orvane-settings set-password --config-dir ", ["bundle", "config"]),
            ("orvane-settings set-password --config-dir c", ["config"]),
            ("orvane-settings set-password --config-dir config -", ["--keep-devices", "--stdin"]),
            ("orvane-settings status ", []),
            ("orvane-settings uninstall -", []),
            ("orvane-settings clear-password ", ["--config-dir"]),
            ("orvane-settings clear-password --config-dir ", ["bundle", "config"]),
            ("orvane-settings clear-password --config-dir config -", []),
            ("orvane-settings tokens -", ["--config-dir"]),
            ("orvane-settings revoke alice@laptop --config-dir ", ["bundle", "config"]),
            ("orvane-settings revoke --config-dir config -", []),
        ]
        for line, expected in cases:
            with self.subTest(line):
                self.assertEqual(complete(line, self.directory), expected)

    def test_offers_each_commands_options_as_the_help_lists_them(self):
        for command, options in sorted(settings_command_options(settings_help()).items()):
            with self.subTest(command):
                self.assertEqual(complete(f"orvane-settings {command} -", self.directory),
                                 sorted(options))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--settings-client", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.source = ARGS.source.resolve()
    if shutil.which("groff") is None:
        print("SKIPPED: groff is not installed (scripts/install-deps installs groff-base)")
        return 77
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
