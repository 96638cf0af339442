"""Process-level tests: the driver on the scripted capture service.

Each test runs the real driver as a process, writes to its stdin, reads its
stderr lines, stdout bytes and exit status, and sends it signals. Every run
has a hard timeout and is killed if it outlives it.
"""
import os
import re
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import wave

BIN = os.environ["MARROWFEN_SCRIPTED_BIN"]
FEED = "feed=48000:2:1024:0.1;interval_us=5000"
TIMING = re.compile(r"\d+\.\d{3}s")


def shape(line):
    return TIMING.sub("#s", line)


def child_environment(script):
    env = dict(os.environ, MARROWFEN_SCRIPT=script)
    # The process ends with _exit while threads that serve it until the end
    # (stdin reader, capture threads) are still there: by design, not a leak.
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " report_thread_leaks=0").strip()
    return env


class Run:
    """A driver process whose stderr lines and stdout bytes are collected by
    reader threads, so reading never races the process's exit."""

    def __init__(self, args, script="", stdin=subprocess.PIPE):
        self.proc = subprocess.Popen(
            [BIN] + args,
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=child_environment(script),
        )
        self.err_lines = []
        self.out = bytearray()
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read_err, daemon=True),
                        threading.Thread(target=self._read_out, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_err(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.err_lines.append(raw.decode("utf-8", "replace"))
                self.cond.notify_all()

    def _read_out(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self.cond:
                self.out += chunk

    def read_until(self, wanted, limit=10):
        """Waits until a stderr line equals wanted (timings shaped as #s)."""
        with self.cond:
            ok = self.cond.wait_for(lambda: any(shape(l) == wanted for l in self.err_lines), limit)
            if not ok:
                self.kill()
                raise AssertionError("never saw %r; got %r" % (wanted, self.err_lines))

    def send(self, text):
        self.proc.stdin.write(text if isinstance(text, bytes) else text.encode())
        self.proc.stdin.flush()

    def finish(self, stdin_data=None, close_stdin=None, limit=15):
        """Optionally writes stdin_data, closes stdin when asked (or when data
        was given), and waits for the exit; stdin stays open otherwise."""
        if self.proc.stdin:
            if stdin_data is not None:
                try:
                    self.proc.stdin.write(stdin_data)
                except BrokenPipeError:
                    pass
            if close_stdin or (close_stdin is None and stdin_data is not None):
                try:
                    self.proc.stdin.close()
                except BrokenPipeError:
                    pass
        try:
            self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        for reader in self.readers:
            reader.join(5)
        return self.proc.returncode, bytes(self.out)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class ProcessTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.dir.name, "rec.wav")
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()
        self.dir.cleanup()

    def start(self, args, script="", stdin=subprocess.PIPE):
        run = Run(["--out", self.out] + args, script, stdin)
        self.runs.append(run)
        return run

    def startup(self, timeout=180, warm=False, stream=False):
        return "Audio Recorder starting. Output: %s, Timeout: %ds, Warm: %s, Stream: %s\n" % (
            self.out, timeout, str(warm).lower(), str(stream).lower())

    def assert_int16_file(self, frames):
        with wave.open(self.out) as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 44100))
            self.assertEqual(w.getnframes(), frames)
            data = w.readframes(4)
        self.assertEqual(struct.unpack("<4h", data), (16383,) * 4)  # level 0.1 boosted to 0.5

    def total(self, lines):
        self.assertTrue(lines[-1].startswith("Recording stopped. Total frames: "), lines)
        return int(lines[-1].split(": ")[1])


class DirectMode(ProcessTest):
    def test_records_until_the_time_limit(self):
        run = self.start(["--timeout", "1"], FEED)
        status, _ = run.finish()
        self.assertEqual(status, 0)
        lines = run.err_lines
        self.assertEqual([shape(l) for l in lines[:8]], [
            self.startup(1),
            "[TIMING] start() begin\n", "[TIMING] Permission check: #s\n",
            "[TIMING] Get shareable content: #s (1 displays)\n", "[TIMING] Stream setup: #s\n",
            "[TIMING] startCapture(): #s\n", "[TIMING] Total startup: #s\n",
            "AudioRecorder capture started.\n"])
        self.assertEqual(lines[8:10], ["Output file opened: %s\n" % self.out,
                                       "First buffer written: 940 frames (from 1024 @ 48000.0Hz)\n"])
        frames = self.total(lines)
        self.assertEqual(frames % 940, 0)
        self.assertEqual(lines[-4:], ["Timeout reached. Stopping recording.\n", "Stopping...\n",
                                      "Converted to Int16: %d frames\n" % frames,
                                      "Recording stopped. Total frames: %d\n" % frames])
        self.assert_int16_file(frames)

    def test_failed_start_exits_one(self):
        cases = [
            ("preflight=0;request=0", "Error: Screen Recording permission denied (AudioRecorder error 2)\n"),
            ("displays=", "Error: No displays found (AudioRecorder error 1)\n"),
            ("start=error", "Error: The capture service refused\n"),
        ]
        for script, error in cases:
            with self.subTest(script=script):
                run = self.start([], script)
                status, _ = run.finish()
                self.assertEqual(status, 1)
                self.assertEqual(run.err_lines[-1], error)
                self.assertFalse(any(l.startswith("Stopping") for l in run.err_lines))
                self.assertFalse(os.path.exists(self.out))

    def test_sigterm_while_idle(self):
        run = self.start(["--timeout", "60"], FEED)
        run.read_until("First buffer written: 940 frames (from 1024 @ 48000.0Hz)\n")
        run.proc.send_signal(signal.SIGTERM)
        status, _ = run.finish()
        self.assertEqual(status, 0)
        frames = self.total(run.err_lines)
        self.assertEqual(run.err_lines[-5:], [
            "Received SIGTERM\n", "Stopping recording...\n", "SCStream stopped and released\n",
            "Converted to Int16: %d frames\n" % frames, "Recording stopped. Total frames: %d\n" % frames])
        self.assertNotIn("Timeout reached. Stopping recording.\n", run.err_lines)
        self.assert_int16_file(frames)

    def test_killed_recorder_leaves_a_whole_file(self):
        run = self.start(["--timeout", "60"], FEED)
        run.read_until("First buffer written: 940 frames (from 1024 @ 48000.0Hz)\n")
        time.sleep(0.2)
        run.proc.send_signal(signal.SIGKILL)
        run.finish()
        with open(self.out, "rb") as f:
            data = f.read()
        self.assertEqual(data[:4], b"RIFF")
        # A kill between a block's data and its header update leaves at most
        # that block uncounted; the header never claims more than is there.
        self.assertLessEqual(struct.unpack("<I", data[4:8])[0], len(data) - 8)
        at = data.index(b"data")
        size = struct.unpack("<I", data[at + 4:at + 8])[0]
        self.assertLessEqual(at + 8 + size, len(data))
        self.assertLessEqual(len(data) - (at + 8 + size), 4 * 940)
        self.assertGreater(size, 0)
        self.assertEqual(size % (4 * 940), 0)  # whole blocks of float frames
        self.assertEqual(struct.unpack("<f", data[at + 8:at + 12])[0], 0.5)


WARM_HEAD = ["[WARM] Initializing ScreenCaptureKit...\n",
             "[WARM] Ready in #s. Waiting for 'start' command...\n", "WARM_READY\n"]
STARTED = ["[WARM] Recording started\n", "AudioRecorder capture started.\n"]
STOPPED_EMPTY = ["Stopping recording...\n", "SCStream stopped and released\n",
                 "Recording stopped. Total frames: 0\n"]


class WarmMode(ProcessTest):
    def run_warm(self, stdin_bytes, script=""):
        run = self.start(["--warm"], script)
        status, _ = run.finish(stdin_bytes)
        self.assertEqual(status, 0)
        return [shape(l) for l in run.err_lines]

    def test_command_table_without_audio(self):
        # Without a feed nothing is recorded: only the command handling shows.
        cases = [
            (b"START\nstop\n", ["Received command: start\n"] + STARTED + ["Received command: stop\n"]),
            (b"  Stop \n", ["Received command: stop\n"]),
            (b"stop\r\n", ["Received command: stop\n"]),
            (b"\nstop\n", ["Received command: \n", "Received command: stop\n"]),
            (b"start now\nexit\n", ["Received command: start now\n", "Received command: exit\n"]),
            (b"start\nstart\nquit\n", ["Received command: start\n"] + STARTED
             + ["Received command: start\n"] + STARTED + ["Received command: quit\n"]),
            (b"", []),
            (b"stop", ["Received command: stop\n"]),
            (b"\xc2\xa0stop\xe2\x80\xa8\n", ["Received command: stop\n"]),
            (b"\xffbad\nstop\n", ["Received command: \ufffdbad\n", "Received command: stop\n"]),
            (b"stop\nstart\n", ["Received command: stop\n"]),  # lines after the stop are not read
            (b"x" * 100000 + b"\nstop\n", ["Received command: " + "x" * 4096 + "...\n",
                                           "Received command: stop\n"]),
        ]
        for stdin_bytes, commands in cases:
            with self.subTest(stdin=stdin_bytes[:40]):
                lines = self.run_warm(stdin_bytes)
                self.assertEqual(lines, [self.startup(warm=True)] + WARM_HEAD + commands + STOPPED_EMPTY)
                self.assertFalse(os.path.exists(self.out))

    def test_records_between_start_and_stop(self):
        run = self.start(["--warm"], FEED)
        run.read_until("WARM_READY\n")
        time.sleep(0.2)  # audio before "start" is neither counted nor written
        run.send("start\n")
        run.read_until("First buffer written: 940 frames (from 1024 @ 48000.0Hz)\n")
        time.sleep(0.2)
        run.send("stop\n")
        status, _ = run.finish()
        self.assertEqual(status, 0)
        frames = self.total(run.err_lines)
        self.assertGreater(frames, 0)
        self.assertEqual(run.err_lines[-5:], [
            "Received command: stop\n", "Stopping recording...\n", "SCStream stopped and released\n",
            "Converted to Int16: %d frames\n" % frames, "Recording stopped. Total frames: %d\n" % frames])
        self.assert_int16_file(frames)

    def test_time_limit_fires_while_waiting_for_input(self):
        run = self.start(["--warm", "--timeout", "1"], FEED)
        run.read_until("WARM_READY\n")
        run.send("start\n")
        run.read_until("Timeout reached. Stopping recording.\n")
        status, _ = run.finish()  # stdin still open
        self.assertEqual(status, 0)
        frames = self.total(run.err_lines)
        self.assertEqual(run.err_lines[-3], "SCStream stopped and released\n")
        self.assert_int16_file(frames)

    def test_sigterm_while_waiting_for_input(self):
        run = self.start(["--warm"], FEED)
        run.read_until("WARM_READY\n")
        run.send("start\n")
        run.read_until("First buffer written: 940 frames (from 1024 @ 48000.0Hz)\n")
        run.proc.send_signal(signal.SIGTERM)
        status, _ = run.finish()
        self.assertEqual(status, 0)
        frames = self.total(run.err_lines)
        self.assertEqual(run.err_lines[-5:], [
            "Received SIGTERM\n", "Stopping recording...\n", "SCStream stopped and released\n",
            "Converted to Int16: %d frames\n" % frames, "Recording stopped. Total frames: %d\n" % frames])
        self.assert_int16_file(frames)

    def test_sigterm_during_a_stop_finalises_once(self):
        # The capture never confirms the stop, so the stop waits its 2 s; a
        # SIGTERM then waits for it instead of starting another.
        run = self.start(["--warm"], FEED + ";stop=never")
        run.read_until("WARM_READY\n")
        run.send("start\n")
        run.read_until("First buffer written: 940 frames (from 1024 @ 48000.0Hz)\n")
        run.send("stop\n")
        run.read_until("Stopping recording...\n")
        run.proc.send_signal(signal.SIGTERM)
        status, _ = run.finish()
        self.assertEqual(status, 0)
        lines = run.err_lines
        frames = self.total(lines)
        for line in ["Stopping recording...\n", "SCStream stopped and released\n",
                     "Converted to Int16: %d frames\n" % frames]:
            self.assertEqual(lines.count(line), 1, lines)
        self.assertEqual(lines.count("Recording stopped. Total frames: %d\n" % frames), 1)
        self.assert_int16_file(frames)


class StreamMode(ProcessTest):
    def test_streams_pcm_until_stop(self):
        run = self.start(["--stream-pcm"], FEED)
        run.read_until("Stream: first PCM chunk 341 frames (from 1024 @ 48000.0Hz -> 16kHz)\n")
        time.sleep(0.1)
        run.send("start\n")
        run.send("stop\n")
        status, out = run.finish()
        self.assertEqual(status, 0)
        lines = [shape(l) for l in run.err_lines]
        self.assertEqual(lines[:7], [self.startup(stream=True)] + WARM_HEAD + STARTED
                         + ["Stream: first PCM chunk 341 frames (from 1024 @ 48000.0Hz -> 16kHz)\n"])
        self.assertIn("Stream received command: start\n", lines)
        self.assertEqual(lines[-4:], ["Stream received command: stop\n", "Stopping recording...\n",
                                      "SCStream stopped and released\n",
                                      "Recording stopped. Total frames: %d\n" % (len(out) // 2)])
        self.assertGreater(len(out), 0)
        self.assertEqual(len(out) % 682, 0)
        self.assertEqual(out[:4], b"\xff\x3f\xff\x3f")  # 16383 little-endian
        self.assertEqual(set(struct.unpack("<%dh" % (len(out) // 2), out)), {16383})
        self.assertFalse(os.path.exists(self.out))

    def test_empty_input_starts_and_stops_at_once(self):
        run = self.start(["--stream-pcm"], "", stdin=subprocess.DEVNULL)
        status, out = run.finish()
        self.assertEqual(status, 0)
        self.assertEqual([shape(l) for l in run.err_lines],
                         [self.startup(stream=True)] + WARM_HEAD + STARTED + STOPPED_EMPTY)
        self.assertEqual(out, b"")

    def test_time_limit_in_stream_mode(self):
        run = self.start(["--stream-pcm", "--timeout", "1"], FEED)
        run.read_until("Timeout reached. Stopping recording.\n")
        status, out = run.finish()  # stdin still open
        self.assertEqual(status, 0)
        self.assertEqual(run.err_lines[-4], "Timeout reached. Stopping recording.\n")
        self.assertEqual(self.total(run.err_lines), len(out) // 2)


if __name__ == "__main__":
    unittest.main()
