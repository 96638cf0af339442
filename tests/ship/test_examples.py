"""The example controllers of the guide, each run as a reader would run it,
against the built recorder and a private PulseAudio server. Each example
checks its own result and exits 0 only when the recorder did what the guide
says. Every example runs in a process group of its own, which is killed
whatever happens, so no recorder outlives its test."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from private_server import PrivateServer  # noqa: E402
from recorder_process import without_thread_leak_reports  # noqa: E402

BIN = os.environ["MARROWFEN_BIN"]
SERVER = os.environ["MARROWFEN_PULSE_SERVER_SCRIPT"]
EXAMPLES = os.environ["MARROWFEN_EXAMPLES_DIR"]


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PrivateServer(SERVER, "marrowfen-examples-")
        cls.dir = cls.server.dir
        cls.env = without_thread_leak_reports(cls.server.env)
        cls.env["MARROWFEN_AUDIO"] = BIN

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def run_example(self, command, env=None, limit=60):
        proc = subprocess.Popen(command, cwd=self.dir, env=env or self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            output, _ = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            output = b"(timed out)"
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        return proc.returncode, output.decode("utf-8", "replace")

    def test_examples_pass(self):
        # The warm controllers show a meter and the start from the events.
        from_events = ["first frame captured at 20", "level  -100.0 dBFS |"]
        cases = [
            ("python warm controller",
             ["python3", os.path.join(EXAMPLES, "warm_controller.py"), "warm.wav", "1"],
             ["recorded "] + from_events),
            ("stream feeder",
             ["python3", os.path.join(EXAMPLES, "stream_chunks.py"), "chunks", "2"],
             ["chunk ready: "]),
            ("node controller",
             ["node", os.path.join(EXAMPLES, "controller.mjs"), "node.wav", "1"],
             ["recorded "] + from_events),
            ("device picker",
             ["python3", os.path.join(EXAMPLES, "device_picker.py"), "picked.wav", "1"],
             ["recorded "]),
        ]
        for name, command, wanted in cases:
            with self.subTest(name):
                status, output = self.run_example(command)
                self.assertEqual(status, 0, output)
                for text in wanted:
                    self.assertIn(text, output)

    def test_warm_controller_reports_a_failed_start(self):
        # No server at the address: the controller must say so and fail, not
        # hang waiting for WARM_READY.
        env = dict(self.env, PULSE_SERVER="unix:" + os.path.join(self.dir, "no-server"))
        status, output = self.run_example(
            ["python3", os.path.join(EXAMPLES, "warm_controller.py"), "none.wav"], env)
        self.assertEqual(status, 1, output)
        self.assertIn("the recorder could not start", output)
        # The picker likewise, at the listing.
        status, output = self.run_example(
            ["python3", os.path.join(EXAMPLES, "device_picker.py"), "none.wav"], env)
        self.assertEqual(status, 1, output)
        self.assertIn("device_picker: no devices: Error: Could not connect", output)


if __name__ == "__main__":
    unittest.main()
