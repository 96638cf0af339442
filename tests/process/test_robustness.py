"""A careless controller and a hostile environment, against the driver on the
scripted capture service: floods of input, readers that go away, signals
other than SIGTERM. Every run has a hard timeout and is killed if it
outlives it.
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from recorder_process import RecorderProcess, without_thread_leak_reports  # noqa: E402

BIN = os.environ["MARROWFEN_SCRIPTED_BIN"]
SANITIZED = bool(os.environ.get("MARROWFEN_SANITIZE"))
FEED = "feed=48000:2:1024:0.1;interval_us=5000"


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Robustness(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.dir.name, "rec.wav")
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()
        self.dir.cleanup()

    def start(self, args, script=FEED, **kwargs):
        env = without_thread_leak_reports(dict(os.environ, MARROWFEN_SCRIPT=script))
        run = RecorderProcess([BIN, "--out", self.out] + args, env, **kwargs)
        self.runs.append(run)
        return run

    def assert_int16_file(self):
        with wave.open(self.out) as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 44100))
            self.assertGreater(w.getnframes(), 0)

    def test_a_flood_of_input_lines_costs_bounded_memory(self):
        run = self.start(["--warm"])
        run.wait_line(lambda l: l == "WARM_READY\n")
        lines = 100_000 if SANITIZED else 400_000
        chunk = b"not a command\n" * 10_000

        def flood():
            try:
                for _ in range(lines // 10_000):
                    run.proc.stdin.write(chunk)
                run.proc.stdin.write(b"stop\n")
                run.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

        writer = threading.Thread(target=flood)
        writer.start()
        peak = 0
        while run.proc.poll() is None and writer.is_alive():
            try:
                peak = max(peak, peak_memory_kib(run.proc.pid))
            except OSError:
                break
            time.sleep(0.05)
        writer.join(120)
        status = run.finish(limit=120)
        self.assertEqual(status, 0)
        self.assertEqual(run.lines[-1], "Recording stopped. Total frames: 0\n")
        if not SANITIZED:
            self.assertLess(peak, 50 * 1024, "peak resident memory %d KiB" % peak)

    def test_sigint_and_sighup_finalise_the_recording(self):
        for number, name in ((signal.SIGINT, "SIGINT"), (signal.SIGHUP, "SIGHUP")):
            run = self.start(["--warm"])
            run.wait_line(lambda l: l == "WARM_READY\n")
            run.send("start\n")
            run.wait_line(lambda l: l.startswith("First buffer written"))
            run.proc.send_signal(number)
            self.assertEqual(run.finish(limit=20), 0)
            self.assertIn("Received %s\n" % name, run.lines)
            self.assertTrue(run.lines[-2].startswith("Converted to Int16: "), run.lines)
            self.assert_int16_file()

    def test_a_closed_stderr_does_not_keep_the_file_from_being_finalised(self):
        env = without_thread_leak_reports(dict(os.environ, MARROWFEN_SCRIPT=FEED))
        proc = subprocess.Popen([BIN, "--out", self.out, "--warm"], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        try:
            for line in proc.stderr:
                if line == b"WARM_READY\n":
                    break
            proc.stdin.write(b"start\n")
            proc.stdin.flush()
            for line in proc.stderr:
                if line.startswith(b"First buffer written"):
                    break
            # The controller closes its end: every later line fails with EPIPE.
            proc.stderr.close()
            time.sleep(0.2)
            proc.stdin.write(b"stop\n")
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=20), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assert_int16_file()


if __name__ == "__main__":
    unittest.main()
