"""--events-fd against the driver on the scripted capture service: a
descriptor it cannot use, and one that nobody reads. Every run has a hard
timeout and is killed if it outlives it.
"""
import fcntl
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from recorder_process import without_thread_leak_reports  # noqa: E402

BIN = os.environ["MARROWFEN_SCRIPTED_BIN"]
SANITIZED = bool(os.environ.get("MARROWFEN_SANITIZE"))
# A live capture's pace: a 1024-frame block every 21.3 ms.
LIVE = "feed=48000:2:1024:0.05;interval_us=21333"
F_SETPIPE_SZ = 1031
NUMBER_ERROR = "Error: --events-fd needs a descriptor number of 3 or more (0, 1 and 2 are taken)\n"


class Events(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.dir.name, "rec.wav")
        self.procs = []
        self.env = without_thread_leak_reports(dict(os.environ, MARROWFEN_SCRIPT=LIVE))

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            for pipe in (proc.stdin, proc.stderr):
                if pipe:
                    pipe.close()
        self.dir.cleanup()

    def spawn(self, args, pass_fds=()):
        proc = subprocess.Popen([BIN, "--out", self.out] + args, env=self.env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, pass_fds=pass_fds)
        self.procs.append(proc)
        return proc

    def test_a_descriptor_it_cannot_use_is_an_error(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        os.dup2(read_end, 9)
        self.addCleanup(os.close, 9)
        cases = [
            (["--events-fd", "7"], (),
             "Error: --events-fd 7: descriptor 7 is not open; pass a descriptor the recorder "
             "inherits, open for writing\n"),
            (["--events-fd", "9"], (9,),
             "Error: --events-fd 9: descriptor 9 is open for reading only; pass one open for "
             "writing\n"),
            (["--events-fd", "2"], (), NUMBER_ERROR),
            (["--events-fd", "-3"], (), NUMBER_ERROR),
            (["--events-fd", "x"], (), NUMBER_ERROR),
            (["--events-fd", "99999999999"], (), NUMBER_ERROR),
            (["--warm", "--events-fd"], (), NUMBER_ERROR),
        ]
        for args, fds, line in cases:
            with self.subTest(args=args):
                proc = self.spawn(args, fds)
                _, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 1)
                # Nothing was started: the error is the only line.
                self.assertEqual(err.decode(), line)
                self.assertFalse(os.path.exists(self.out))

    def test_a_descriptor_never_read_holds_up_neither_the_recording_nor_the_stop(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        # One page: it fills within seconds, and the rest waits in the
        # recorder, levels dropped.
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        proc = self.spawn(["--warm", "--events-fd", str(write_end)], (write_end,))
        os.close(write_end)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(proc.stderr.readlines()))
        reader.start()
        proc.stdin.write(b"start\n")
        proc.stdin.flush()
        time.sleep(20)
        self.assertIsNone(proc.poll())
        began = time.monotonic()
        proc.stdin.write(b"stop\n")
        proc.stdin.flush()
        status = proc.wait(timeout=30)
        took = time.monotonic() - began
        reader.join(10)
        self.assertEqual(status, 0)
        # A stop ends the run within about 2 s whatever its readers do; a
        # sanitized build on a loaded machine gets more.
        self.assertLess(took, 2.5 * (3 if SANITIZED else 1), "the stop took %.1f s" % took)
        text = b"".join(lines).decode()
        with wave.open(self.out) as w:
            frames = w.getnframes()
        self.assertTrue(text.endswith("Recording stopped. Total frames: %d\n" % frames), text[-300:])
        # About 20 s of audio: the recording went on while the events stalled.
        self.assertGreater(frames, 18 * 44100)
        # What did reach the pipe is whole lines of JSON, in order.
        os.set_blocking(read_end, False)
        data = b""
        try:
            while True:
                chunk = os.read(read_end, 65536)
                if not chunk:
                    break
                data += chunk
        except BlockingIOError:
            pass
        events = [json.loads(line) for line in data.decode().splitlines()]
        self.assertEqual(events[0]["event"], "ready")
        times = [e["t"] for e in events]
        self.assertEqual(times, sorted(times))


if __name__ == "__main__":
    unittest.main()
