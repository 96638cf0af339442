"""What a user installs: `cmake --install` into a temporary prefix, and the
Debian package built by CPack, installed with dpkg, run against a private
sound server and removed again.

The package test changes the machine's package database, so it runs only as
root (as CI does) and only when no marrowfen-audio package is installed
already; it always removes what it installed."""
import gzip
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import wave

BUILD = os.environ["MARROWFEN_BUILD_DIR"]
VERSION = os.environ["MARROWFEN_VERSION"]
SERVER = os.environ["MARROWFEN_PULSE_SERVER_SCRIPT"]
PACKAGE = "marrowfen-audio"


def run(command, limit=120, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=limit, **kwargs)


class Server:
    """A private PulseAudio server with a null sink, killed with the test."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="marrowfen-ship-")
        subprocess.run(["sh", SERVER, "start", self.dir, str(os.getpid())], check=True,
                       stdout=subprocess.DEVNULL, timeout=20)
        self.env = dict(os.environ)
        with open(os.path.join(self.dir, "env")) as f:
            for line in f:
                key, _, value = line.strip().removeprefix("export ").partition("=")
                self.env[key] = value

    def stop(self):
        subprocess.run(["sh", SERVER, "stop", self.dir], timeout=20)
        shutil.rmtree(self.dir, ignore_errors=True)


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


class CmakeInstall(unittest.TestCase, InstalledBinary):
    def test_installs_binary_manual_page_and_documents(self):
        with tempfile.TemporaryDirectory() as prefix:
            result = run(["cmake", "--install", BUILD, "--prefix", prefix])
            self.assertEqual(result.returncode, 0, result.stderr)
            binary = os.path.join(prefix, "bin", "marrowfen-audio")
            self.assertTrue(os.access(binary, os.X_OK))
            with gzip.open(os.path.join(prefix, "share/man/man1/marrowfen-audio.1.gz"), "rt") as f:
                page = f.read()
            self.assertIn('"marrowfen-audio %s"' % VERSION, page)
            self.assertNotIn("@", page.split("\n", 2)[1])  # the version was filled in
            docs = os.path.join(prefix, "share/doc/marrowfen-audio")
            for name in ["README.md", "controllers.md", "examples/warm_controller.py",
                         "examples/stream_chunks.py", "examples/controller.mjs"]:
                with self.subTest(name):
                    self.assertGreater(os.path.getsize(os.path.join(docs, name)), 0)
            with tempfile.TemporaryDirectory() as tmp:
                self.check_no_server_error(binary, tmp)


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


@unittest.skipUnless(os.geteuid() == 0, "installing the package needs root (CI runs as root)")
class DebianPackage(unittest.TestCase, InstalledBinary):
    def setUp(self):
        if dpkg_state() != "not-installed":
            self.skipTest("a %s package is installed already; leaving it alone" % PACKAGE)
        self.tmp = tempfile.mkdtemp(prefix="marrowfen-deb-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def build_package(self):
        result = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                      "-B", self.tmp], limit=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        deb = os.path.join(self.tmp, "%s_%s_%s.deb" % (PACKAGE, VERSION, arch))
        self.assertTrue(os.path.exists(deb), os.listdir(self.tmp))
        return deb

    def test_builds_installs_records_and_removes(self):
        deb = self.build_package()

        fields = {}
        for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines():
            if not line.startswith(" "):
                key, _, value = line.partition(": ")
                fields[key] = value
        self.assertEqual((fields["Package"], fields["Version"]), (PACKAGE, VERSION))
        self.assertTrue(fields["Description"].strip())
        # Computed from the binary's libraries, not written by hand.
        for library in ["libpulse0", "libsndfile1", "libsoxr0", "libc6", "libstdc++6"]:
            with self.subTest(library):
                self.assertIn(library + " (>=", fields["Depends"])
        contents = run(["dpkg-deb", "-c", deb]).stdout
        for path in ["./usr/bin/marrowfen-audio", "./usr/share/man/man1/marrowfen-audio.1.gz",
                     "./usr/share/doc/marrowfen-audio/README.md",
                     "./usr/share/doc/marrowfen-audio/controllers.md"]:
            with self.subTest(path):
                self.assertIn(path, contents)

        installed = dpkg("-i", deb)
        self.addCleanup(self.remove)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(dpkg_state(), "installed")
        binary = "/usr/bin/marrowfen-audio"
        self.assertEqual(run(["man", "-w", PACKAGE]).stdout.strip(),
                         "/usr/share/man/man1/marrowfen-audio.1.gz")

        server = Server()
        try:
            self.check_records(binary, server, self.tmp)
        finally:
            server.stop()
        self.check_no_server_error(binary, self.tmp)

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
