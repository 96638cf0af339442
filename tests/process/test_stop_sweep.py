"""A stop that races start-up: signals sent at spawn and swept across the
first 20 ms after the start-up line, in every mode.

Every run that wrote a line must exit 0, say "Received <signal>" once, never
"Error: ", and never die by a signal. Runs against the scripted service with
a slow start (MARROWFEN_SCRIPTED_BIN) and, when MARROWFEN_BIN and
MARROWFEN_PULSE_SERVER_SCRIPT are set, the real binary on a private server.
Sanitizer builds (MARROWFEN_SANITIZE set) sweep more coarsely.
"""
import collections
import os
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from private_server import PrivateServer  # noqa: E402
from recorder_process import RecorderProcess, without_thread_leak_reports  # noqa: E402

SCRIPTED = os.environ.get("MARROWFEN_SCRIPTED_BIN")
REAL = os.environ.get("MARROWFEN_BIN")
SERVER = os.environ.get("MARROWFEN_PULSE_SERVER_SCRIPT")
SANITIZED = bool(os.environ.get("MARROWFEN_SANITIZE"))
STEP_MS = 2.0 if SANITIZED else 0.25
MODES = {"direct": [], "warm": ["--warm"], "stream": ["--stream-pcm"]}
SIGNALS = {signal.SIGTERM: "SIGTERM", signal.SIGINT: "SIGINT", signal.SIGHUP: "SIGHUP"}


def offsets():
    n = int(20 / STEP_MS)
    return [i * STEP_MS / 1000 for i in range(n + 1)]


class Sweep:
    def __init__(self, test, binary, env):
        self.test = test
        self.binary = binary
        self.env = env
        self.dir = tempfile.TemporaryDirectory()
        self.failures = []

    def run(self, mode, delay, number=signal.SIGTERM, from_line=True):
        out = os.path.join(self.dir.name, "rec.wav")
        run = RecorderProcess([self.binary, "--out", out, "--timeout", "5"] + MODES[mode],
                              self.env)
        try:
            if from_line:
                run.wait_line(lambda l: l.startswith("Audio Recorder starting."), 20)
            deadline = time.perf_counter() + delay
            while time.perf_counter() < deadline:
                pass
            run.proc.send_signal(number)
            status = run.finish(limit=20)
        finally:
            run.kill()
        lines = list(run.lines)
        if not lines:
            return  # killed before any code ran: nothing to check
        name = SIGNALS[number]
        problems = []
        if status != 0:
            problems.append("status %s" % status)
        if lines.count("Received %s\n" % name) != 1:
            problems.append("'Received %s' %d times" % (name, lines.count("Received %s\n" % name)))
        if any(l.startswith("Error: ") for l in lines):
            problems.append("an Error line")
        if not lines[-1].startswith("Recording stopped. Total frames: "):
            problems.append("no final line")
        if problems:
            self.failures.append("%s +%.2f ms %s: %s\n%s" % (mode, delay * 1000, name,
                                                             ", ".join(problems), "".join(lines)))

    def check(self):
        self.dir.cleanup()
        kinds = collections.Counter(f.split(": ", 1)[1].split("\n", 1)[0] for f in self.failures)
        self.test.assertEqual(self.failures[:3], [], "%d failed runs: %s" % (len(self.failures),
                                                                           dict(kinds)))


class StopRacesStartUp:
    """Shared by the scripted and the real-server variants."""

    def sweep(self):
        return Sweep(self, self.binary, self.env)

    def test_signal_at_spawn(self):
        sweep = self.sweep()
        for mode in MODES:
            for delay_ms in (0, 1, 5, 10):
                for _ in range(1 if SANITIZED else 3):
                    sweep.run(mode, delay_ms / 1000, from_line=False)
        sweep.check()

    def test_sigterm_swept_across_start_up(self):
        sweep = self.sweep()
        for mode in MODES:
            for delay in offsets():
                sweep.run(mode, delay)
        sweep.check()

    def test_sigint_and_sighup_are_stops_too(self):
        sweep = self.sweep()
        for number in (signal.SIGINT, signal.SIGHUP):
            for mode in MODES:
                for delay_ms in (0, 3, 30, 200):
                    sweep.run(mode, delay_ms / 1000, number)
        sweep.check()


@unittest.skipUnless(SCRIPTED, "needs MARROWFEN_SCRIPTED_BIN")
class ScriptedSlowStart(StopRacesStartUp, unittest.TestCase):
    def setUp(self):
        self.binary = SCRIPTED
        script = "feed=48000:2:1024:0.1;interval_us=5000;delay_ms=3"
        self.env = without_thread_leak_reports(dict(os.environ, MARROWFEN_SCRIPT=script))


@unittest.skipUnless(REAL and SERVER, "needs MARROWFEN_BIN and MARROWFEN_PULSE_SERVER_SCRIPT")
class RealServer(StopRacesStartUp, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PrivateServer(SERVER, "marrowfen-sweep-")
        cls.server_env = without_thread_leak_reports(cls.server.env)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.binary = REAL
        self.env = self.server_env


if __name__ == "__main__":
    unittest.main()
