"""What a user installs: `cmake --install` into a temporary prefix, and the
Debian package built by CPack: checked by lintian and for hardening, then
installed with dpkg, run against a private sound server and removed again.

The package test changes the machine's package database, so it runs only as
root (as CI does) and only when no marrowfen-audio package is installed
already; it always removes what it installed."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import sys
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from private_server import PrivateServer  # noqa: E402

BUILD = os.environ["MARROWFEN_BUILD_DIR"]
VERSION = os.environ["MARROWFEN_VERSION"]
SERVER = os.environ["MARROWFEN_PULSE_SERVER_SCRIPT"]
PACKAGE = "marrowfen-audio"


def run(command, limit=120, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=limit, **kwargs)


class InstalledBinary:
    """Checks that an installed recorder does its main job and fails clearly
    without a server."""

    def check_records(self, binary, server, tmp):
        wav = os.path.join(tmp, "short.wav")
        result = run([binary, "--out", wav, "--timeout", "1"], limit=30, env=server.env,
                     stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        final = result.stderr.splitlines()[-1]
        self.assertTrue(final.startswith("Recording stopped. Total frames: "), result.stderr)
        with wave.open(wav) as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 44100))
            self.assertEqual(w.getnframes(), int(final.rsplit(" ", 1)[1]))
            self.assertGreater(w.getnframes(), 0)

    def check_no_server_error(self, binary, tmp):
        env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(tmp, "no-server"),
                   PULSE_CLIENTCONFIG=os.devnull)
        result = run([binary, "--warm", "--out", os.path.join(tmp, "none.wav")], limit=30,
                     env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertTrue(result.stderr.splitlines()[-1].startswith("Error: "), result.stderr)
        self.assertFalse(os.path.exists(os.path.join(tmp, "none.wav")))

    def check_information(self, binary, docs):
        """--help points at the installed guide; --version names the version."""
        usage = run([binary, "--help"], limit=30, stdin=subprocess.DEVNULL)
        self.assertEqual((usage.returncode, usage.stderr), (0, ""))
        self.assertIn("Guide for programs that drive the recorder:\n  %s\n"
                      % os.path.join(docs, "controllers.md"), usage.stdout)
        version = run([binary, "--version"], limit=30, stdin=subprocess.DEVNULL)
        self.assertEqual((version.returncode, version.stdout, version.stderr),
                         (0, "marrowfen-audio %s\n" % VERSION, ""))

    def check_stripped(self, binary):
        sections = run(["readelf", "--wide", "--section-headers", binary]).stdout
        self.assertIn(".text", sections)
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_info", sections)


class CmakeInstall(unittest.TestCase, InstalledBinary):
    def test_installs_binary_manual_page_and_documents(self):
        with tempfile.TemporaryDirectory() as prefix:
            # As the README says to install.
            result = run(["cmake", "--install", BUILD, "--prefix", prefix, "--strip"])
            self.assertEqual(result.returncode, 0, result.stderr)
            binary = os.path.join(prefix, "bin", "marrowfen-audio")
            self.assertTrue(os.access(binary, os.X_OK))
            self.check_stripped(binary)
            with gzip.open(os.path.join(prefix, "share/man/man1/marrowfen-audio.1.gz"), "rt") as f:
                page = f.read()
            self.assertIn('"marrowfen-audio %s"' % VERSION, page)
            self.assertNotIn("@", page.split("\n", 2)[1])  # the version was filled in
            docs = os.path.join(prefix, "share/doc/marrowfen-audio")
            for name in ["README.md", "controllers.md", "copyright", "changelog.gz",
                         "examples/warm_controller.py", "examples/stream_chunks.py",
                         "examples/controller.mjs", "examples/device_picker.py"]:
                with self.subTest(name):
                    self.assertGreater(os.path.getsize(os.path.join(docs, name)), 0)
            self.check_links(docs)
            self.check_information(binary, docs)
            with tempfile.TemporaryDirectory() as tmp:
                self.check_no_server_error(binary, tmp)

    def check_links(self, docs):
        """Every relative link of an installed document reaches an installed file."""
        for name in ["README.md", "controllers.md"]:
            with open(os.path.join(docs, name), encoding="utf-8") as f:
                targets = re.findall(r"\]\(([^)#\s]+)[^)]*\)", f.read())
            for target in targets:
                if re.match(r"^[a-z]+:", target):
                    continue
                with self.subTest(document=name, link=target):
                    self.assertTrue(os.path.exists(os.path.join(docs, target)))


def dpkg_state():
    """"installed", "unpacked", "half-configured", ... or "not-installed"."""
    result = run(["dpkg-query", "-W", "-f", "${Status}", PACKAGE])
    words = result.stdout.split()
    return words[-1] if result.returncode == 0 and words else "not-installed"


def dpkg(*arguments):
    """dpkg, waiting a bounded while for a lock that another install holds."""
    deadline = time.monotonic() + 120
    while True:
        result = run(["dpkg"] + list(arguments), env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if result.returncode == 0 or "lock" not in result.stderr or time.monotonic() > deadline:
            return result
        time.sleep(1)


class Package:
    """The Debian package, built once from the build directory by CPack."""
    dir = None
    deb = None

    @classmethod
    def get(cls, test):
        if cls.deb is None:
            cls.dir = tempfile.mkdtemp(prefix="marrowfen-deb-")
            result = run(["cpack", "-G", "DEB", "--config",
                          os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.dir], limit=300)
            test.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            arch = run(["dpkg", "--print-architecture"]).stdout.strip()
            deb = os.path.join(cls.dir, "%s_%s_%s.deb" % (PACKAGE, VERSION, arch))
            test.assertTrue(os.path.exists(deb), os.listdir(cls.dir))
            cls.deb = deb
        return cls.deb


def tearDownModule():
    if Package.dir:
        shutil.rmtree(Package.dir, ignore_errors=True)


def dynamic_section(binary):
    return run(["readelf", "--wide", "--dynamic", binary]).stdout


class PackageContents(unittest.TestCase):
    def test_fields_and_files(self):
        deb = Package.get(self)
        fields = {}
        for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines():
            if not line.startswith(" "):
                key, _, value = line.partition(": ")
                fields[key] = value
        self.assertEqual((fields["Package"], fields["Version"]), (PACKAGE, VERSION))
        self.assertTrue(fields["Description"].strip())
        self.assertRegex(fields["Homepage"], r"^https://")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^@<>]+@[^@<>]+\.[^@<>]+>$")
        self.assertNotIn("localhost", fields["Maintainer"])
        # Computed from the binary's libraries, not written by hand.
        for library in ["libpulse0", "libsndfile1", "libsoxr0", "libc6", "libstdc++6"]:
            with self.subTest(library):
                self.assertIn(library + " (>=", fields["Depends"])
        contents = run(["dpkg-deb", "-c", deb]).stdout
        for path in ["./usr/bin/marrowfen-audio", "./usr/share/man/man1/marrowfen-audio.1.gz",
                     "./usr/share/doc/marrowfen-audio/README.md",
                     "./usr/share/doc/marrowfen-audio/controllers.md",
                     "./usr/share/doc/marrowfen-audio/copyright",
                     "./usr/share/doc/marrowfen-audio/changelog.gz"]:
            with self.subTest(path):
                self.assertIn(path, contents)

    def test_lintian_reports_no_error_or_warning(self):
        deb = Package.get(self)
        # Informational tags are shown for the reader, but only errors and
        # warnings fail; overrides ship in the package with their reasons.
        result = run(["lintian", "--fail-on", "error,warning", "--info", "--tag-display-limit",
                      "0", deb], limit=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^[EW]: ")

    def test_binary_is_hardened_and_stripped(self):
        deb = Package.get(self)
        with tempfile.TemporaryDirectory() as root:
            extracted = run(["dpkg-deb", "-x", deb, root])
            self.assertEqual(extracted.returncode, 0, extracted.stderr)
            binary = os.path.join(root, "usr/bin/marrowfen-audio")
            header = run(["readelf", "--wide", "--file-header", binary]).stdout
            segments = run(["readelf", "--wide", "--program-headers", binary]).stdout
            sections = run(["readelf", "--wide", "--section-headers", binary]).stdout
            dynamic = dynamic_section(binary)
            symbols = run(["readelf", "--wide", "--dyn-syms", binary]).stdout
        checks = [
            ("PIE", re.search(r"Type:\s+DYN", header) and re.search(r"FLAGS_1.*\bPIE\b", dynamic)),
            ("full RELRO", "GNU_RELRO" in segments),
            ("BIND_NOW", re.search(r"\(BIND_NOW\)|FLAGS.*\bBIND_NOW\b|FLAGS_1.*\bNOW\b", dynamic)),
            ("stack protector", "__stack_chk_fail" in symbols),
            ("fortified functions", re.search(r"\b__\w+_chk\b", symbols.replace("__stack_chk_fail", ""))),
            ("no symbol table", ".symtab" not in sections),
            ("no debug information", ".debug_info" not in sections),
        ]
        for name, passed in checks:
            with self.subTest(name):
                self.assertTrue(passed, name)


@unittest.skipUnless(os.geteuid() == 0, "installing the package needs root (CI runs as root)")
class DebianPackage(unittest.TestCase, InstalledBinary):
    def setUp(self):
        if dpkg_state() != "not-installed":
            self.skipTest("a %s package is installed already; leaving it alone" % PACKAGE)
        self.tmp = tempfile.mkdtemp(prefix="marrowfen-deb-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_builds_installs_records_and_removes(self):
        deb = Package.get(self)

        installed = dpkg("-i", deb)
        self.addCleanup(self.remove)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(dpkg_state(), "installed")
        binary = "/usr/bin/marrowfen-audio"
        self.assertEqual(run(["man", "-w", PACKAGE]).stdout.strip(),
                         "/usr/share/man/man1/marrowfen-audio.1.gz")

        server = PrivateServer(SERVER, "marrowfen-ship-")
        try:
            self.check_records(binary, server, self.tmp)
        finally:
            server.stop()
        self.check_no_server_error(binary, self.tmp)
        self.check_information(binary, "/usr/share/doc/marrowfen-audio")

        self.remove()
        self.assertEqual(dpkg_state(), "not-installed")
        self.assertFalse(os.path.exists(binary))

    def remove(self):
        # Whatever state a failed install left, nothing of it stays.
        if dpkg_state() != "not-installed":
            result = dpkg("--purge", PACKAGE)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
