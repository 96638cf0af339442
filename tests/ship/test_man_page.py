"""The manual page as built: it renders without a warning, carries the
project's version, and documents every stderr line of the README's table,
so that a line added to the protocol cannot be left out of the page."""
import os
import re
import subprocess
import unittest

PAGE = os.environ["MARROWFEN_MAN_PAGE"]
README = os.environ["MARROWFEN_README"]
VERSION = os.environ["MARROWFEN_VERSION"]


def run(command, **env):
    return subprocess.run(command, capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, LC_ALL="C.UTF-8", **env))


def rendered_text():
    """The page as plain text on one long line per paragraph: no hyphenation,
    no line breaks inside a sentence, white space collapsed."""
    result = run(["groff", "-man", "-Tascii", "-rLL=3000n", "-rHY=0", "-P-cbou", PAGE])
    assert result.returncode == 0, result.stderr
    return " ".join(result.stdout.split())


def readme_protocol_lines():
    """Every code span in the first column of the README's stderr table."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("### What it says on standard error", 1)[1]
    lines = []
    for row in section.splitlines():
        row = row.strip()
        if not row.startswith("|"):
            if lines:
                break  # the table has ended
            continue
        first = row.strip("|").split("|")[0]
        lines += re.findall(r"`([^`]+)`", first)
    return lines


class ManPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        for name, command, env in [
            ("groff", ["groff", "-man", "-ww", "-z", "-Tutf8", PAGE], {}),
            ("man", ["man", "--warnings", "-l", PAGE], {"MANWIDTH": "80"}),
            # Stricter: style too (long lines, dates, sentence breaks).
            ("mandoc", ["mandoc", "-T", "lint", PAGE], {}),
        ]:
            with self.subTest(name):
                result = run(command, **env)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(result.stderr, "")
                if name != "man":
                    self.assertEqual(result.stdout, "")

    def test_shows_the_version(self):
        self.assertIn("marrowfen-audio %s" % VERSION, rendered_text())

    def test_has_the_sections_of_a_command_page(self):
        text = rendered_text()
        positions = [text.find(" %s " % s) for s in [
            "NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "RUN MODES", "COMMANDS", "SIGNALS",
            "STDERR PROTOCOL", "OUTPUT", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES",
            "GLOSSARY"]]
        self.assertNotIn(-1, positions)
        self.assertEqual(positions, sorted(positions))

    def test_documents_every_line_of_the_readme_table(self):
        lines = readme_protocol_lines()
        # The table as it stood when this check was written; rows are added,
        # never removed.
        self.assertGreaterEqual(len(lines), 20, lines)
        text = rendered_text()
        missing = [l for l in lines if " ".join(l.split()) not in text]
        self.assertEqual(missing, [], "README stderr lines missing from the manual page")

    def test_documents_every_exit_status(self):
        text = rendered_text()
        section = text.split(" EXIT STATUS ", 1)[1].split(" ENVIRONMENT ", 1)[0]
        self.assertEqual(re.findall(r"(?:^| )([0-9]) [A-Z]", section), ["0", "1", "2"])


if __name__ == "__main__":
    unittest.main()
