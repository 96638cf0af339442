"""Process-level tests: the driver on the scripted capture service.

Each test runs the real driver as a process, writes to its stdin, reads its
stderr lines, stdout bytes and exit status, and sends it signals. Every run
has a hard timeout and is killed if it outlives it.
"""
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from recorder_process import RecorderProcess, whole_blocks, without_thread_leak_reports  # noqa: E402

BIN = os.environ["MARROWFEN_SCRIPTED_BIN"]
VERSION = os.environ["MARROWFEN_VERSION"]
README = os.environ["MARROWFEN_README"]
FEED = "feed=48000:2:1024:0.1;interval_us=5000"
TIMING = re.compile(r"\d+\.\d{3}s")


def shape(line):
    return TIMING.sub("#s", line)


def child_environment(script):
    return without_thread_leak_reports(dict(os.environ, MARROWFEN_SCRIPT=script))


class Run(RecorderProcess):
    def __init__(self, args, script="", stdin=subprocess.PIPE):
        super().__init__([BIN] + args, child_environment(script), stdin)

    @property
    def err_lines(self):
        return self.lines

    def read_until(self, wanted, limit=10):
        """Waits for a stderr line equal to wanted, timings shaped as #s."""
        self.wait_line(lambda l: shape(l) == wanted, limit)

    def finish_with_output(self, stdin_data=None, limit=15):
        status = self.finish(stdin_data, limit=limit)
        return status, bytes(self.out)


def stopped_lines(frames):
    """What stopRecording writes for a recording of frames frames."""
    return ["Stopping recording...\n", "SCStream stopped and released\n",
            "Converted to Int16: %d frames\n" % frames, "Recording stopped. Total frames: %d\n" % frames]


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
        status, _ = run.finish_with_output()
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
        self.assertTrue(whole_blocks(frames, 44100), frames)
        self.assertEqual(lines[-4:], ["Timeout reached. Stopping recording.\n", "Stopping...\n",
                                      "Converted to Int16: %d frames\n" % frames,
                                      "Recording stopped. Total frames: %d\n" % frames])
        self.assert_int16_file(frames)

    def test_failed_start_exits_one(self):
        cases = [
            ("access=0;ask=0", [], "Error: Screen Recording permission denied (AudioRecorder error 2)\n"),
            ("outputs=", [], "Error: No displays found (AudioRecorder error 1)\n"),
            ("start=error", [], "Error: The capture service refused\n"),
            # A service that never answers: the start gives up after its bound.
            ("start=never", [], "Error: The sound server did not answer in 10 s; check that "
             "PulseAudio or PipeWire (pipewire-pulse) runs and answers (pactl info), then start "
             "again\n"),
            # No input to record the user's voice from: said before any recording.
            ("inputs=", ["--mic"], "Error: No microphone found\n"),
            ("inputs=", ["--mic", "--mix", "--warm"], "Error: No microphone found\n"),
            # A device named that is not there: the app must know at once.
            ("outputs=5,7", ["--device", "9"],
             "Error: No output device has the id 9 (--list-devices lists them)\n"),
            ("inputs=3,4", ["--mic-device", "5", "--stream-pcm"],
             "Error: No input device has the id 5 (--list-devices lists them)\n"),
            ("outputs=5,7;inputs=3", ["--device", "3", "--warm"],
             "Error: No output device has the id 3 (--list-devices lists them)\n"),
        ]
        for script, options, error in cases:
            with self.subTest(script=script, options=options):
                run = self.start(options, script)
                status, _ = run.finish_with_output()
                self.assertEqual(status, 1)
                self.assertEqual(run.err_lines[-1], error)
                self.assertFalse(any(l.startswith("Stopping") for l in run.err_lines))
                self.assertFalse(os.path.exists(self.out))

    def test_unusable_options_exit_one_before_anything_starts(self):
        gain = "Error: --gain needs a positive number, such as 1 or 5\n"
        cases = [(["--gain"] + value, gain)
                 for value in (["0"], ["-1"], ["abc"], ["1,5"], ["1e3"], ["inf"], [])]
        device = "Error: --device needs an output id, as --list-devices lists them\n"
        cases += [(["--device"], device), (["--device", ""], device),
                  (["--mic-device"],
                   "Error: --mic-device needs an input id, as --list-devices lists them\n"),
                  (["--app", "call", "--device", "5"],
                   "Error: --device cannot go with --app: --app records an application on "
                   "whatever output it plays to (--exclude-app leaves applications out of the "
                   "device's recording)\n")]
        cases += [(["--mix"], "Error: --mix needs --mic\n"),
                  (["--stream-pcm", "--mix"], "Error: --mix needs --mic\n"),
                  (["--echo-cancel"], "Error: --echo-cancel needs --mic\n"),
                  (["--mic", "--echo-cancel", "--app", "alpha"],
                   "Error: --echo-cancel cannot be combined with --app or --exclude-app\n")]
        for options, error in cases:
            with self.subTest(options=options):
                run = self.start(["--timeout", "60"] + options, FEED)
                status, out = run.finish_with_output()
                self.assertEqual(status, 1)
                self.assertEqual(run.err_lines, [error])
                self.assertEqual(out, b"")
                self.assertFalse(os.path.exists(self.out))

    def test_unusable_application_names_exit_one_before_anything_starts(self):
        cases = [
            (["--app"], "Error: --app needs an application name\n"),
            (["--app", ""], "Error: --app needs an application name\n"),
            (["--app", "alpha", "--exclude-app"], "Error: --exclude-app needs an application name\n"),
            (["--exclude-app", ""], "Error: --exclude-app needs an application name\n"),
            (["--app", "alpha", "--exclude-app", "Alpha"],
             "Error: --app and --exclude-app both name alpha\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                run = self.start(["--timeout", "60"] + args, FEED)
                status, out = run.finish_with_output()
                self.assertEqual(status, 1)
                self.assertEqual(run.err_lines, [line])
                self.assertEqual(out, b"")
                self.assertFalse(os.path.exists(self.out))

    def test_output_path_cannot_forge_lines(self):
        # Each forged line is one a controller waits for; the path's newlines
        # come out escaped, and the recording still lands at the raw path.
        self.out = os.path.join(
            self.dir.name, "a\nWARM_READY\nRecording stopped. Total frames: 999999\n.wav")
        escaped = self.out.replace("\n", "\\n")
        run = self.start(["--timeout", "1"], FEED)
        status, _ = run.finish_with_output()
        self.assertEqual(status, 0)
        lines = run.err_lines
        self.assertEqual(lines[0], "Audio Recorder starting. Output: %s, Timeout: 1s, Warm: false, "
                                   "Stream: false\n" % escaped)
        self.assertIn("Output file opened: %s\n" % escaped, lines)
        self.assertNotIn("WARM_READY\n", lines)
        self.assertNotIn("Recording stopped. Total frames: 999999\n", lines)
        self.assert_int16_file(self.total(lines))

    def test_closed_standard_descriptor_stays_dev_null(self):
        # Closed at launch, each of 0, 1 and 2 must be /dev/null for the whole
        # run: otherwise the output file (or a server's pipe) takes its number
        # and gets the lines, the PCM or the commands meant for it.
        env = child_environment(FEED)
        for fd in (0, 1, 2):
            with self.subTest(fd=fd):
                def close_it(fd=fd):
                    os.close(fd)
                proc = subprocess.Popen([BIN, "--out", self.out, "--timeout", "2"], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=close_it)
                seen = set()
                try:
                    deadline = time.monotonic() + 1.5
                    while time.monotonic() < deadline and proc.poll() is None:
                        if not os.path.exists(self.out):  # before main, the loader's files
                            time.sleep(0.01)
                            continue
                        try:
                            seen.add(os.readlink("/proc/%d/fd/%d" % (proc.pid, fd)))
                        except OSError:
                            seen.add(None)
                        time.sleep(0.01)
                    self.assertEqual(proc.wait(timeout=30), 0)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(seen, {"/dev/null"})
                os.remove(self.out)

    def test_sigterm_while_idle(self):
        run = self.start(["--timeout", "60"], FEED)
        run.read_until("First buffer written: 940 frames (from 1024 @ 48000.0Hz)\n")
        run.proc.send_signal(signal.SIGTERM)
        status, _ = run.finish_with_output()
        self.assertEqual(status, 0)
        frames = self.total(run.err_lines)
        self.assertEqual(run.err_lines[-5:], ["Received SIGTERM\n"] + stopped_lines(frames))
        self.assertNotIn("Timeout reached. Stopping recording.\n", run.err_lines)
        self.assert_int16_file(frames)

    def test_killed_recorder_leaves_a_whole_file(self):
        run = self.start(["--timeout", "60"], FEED)
        run.read_until("First buffer written: 940 frames (from 1024 @ 48000.0Hz)\n")
        time.sleep(0.2)
        run.proc.send_signal(signal.SIGKILL)
        run.finish_with_output()
        with open(self.out, "rb") as f:
            data = f.read()
        self.assertEqual(data[:4], b"RIFF")
        # The header is refreshed at least every 100 ms of audio, so a kill
        # leaves less than that (and the block in flight) uncounted; the
        # header never claims more than is there.
        self.assertLessEqual(struct.unpack("<I", data[4:8])[0], len(data) - 8)
        at = data.index(b"data")
        size = struct.unpack("<I", data[at + 4:at + 8])[0]
        self.assertLessEqual(at + 8 + size, len(data))
        self.assertLess(len(data) - (at + 8 + size), 4 * (4410 + 941))
        self.assertGreater(size, 0)
        self.assertEqual(size % 4, 0)  # whole float frames
        self.assertEqual(struct.unpack("<f", data[at + 8:at + 12])[0], 0.5)


WARM_HEAD = ["[WARM] Initializing ScreenCaptureKit...\n",
             "[WARM] Ready in #s. Waiting for 'start' command...\n", "WARM_READY\n"]
STARTED = ["[WARM] Recording started\n", "AudioRecorder capture started.\n"]
STOPPED_EMPTY = ["Stopping recording...\n", "SCStream stopped and released\n",
                 "Recording stopped. Total frames: 0\n"]


class WarmMode(ProcessTest):
    def run_warm(self, stdin_bytes, script=""):
        run = self.start(["--warm"], script)
        status, _ = run.finish_with_output(stdin_bytes)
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
            (b"st\x00op\rx\\\nstop\n", ["Received command: st\\x00op\\rx\\\\\n",
                                        "Received command: stop\n"]),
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
        status, _ = run.finish_with_output()
        self.assertEqual(status, 0)
        frames = self.total(run.err_lines)
        self.assertGreater(frames, 0)
        self.assertEqual(run.err_lines[-5:], ["Received command: stop\n"] + stopped_lines(frames))
        self.assert_int16_file(frames)

    def test_time_limit_fires_while_waiting_for_input(self):
        run = self.start(["--warm", "--timeout", "1"], FEED)
        run.read_until("WARM_READY\n")
        run.send("start\n")
        run.read_until("Timeout reached. Stopping recording.\n")
        status, _ = run.finish_with_output()  # stdin still open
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
        status, _ = run.finish_with_output()
        self.assertEqual(status, 0)
        frames = self.total(run.err_lines)
        self.assertEqual(run.err_lines[-5:], ["Received SIGTERM\n"] + stopped_lines(frames))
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
        status, _ = run.finish_with_output()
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
        status, out = run.finish_with_output()
        self.assertEqual(status, 0)
        lines = [shape(l) for l in run.err_lines]
        self.assertEqual(lines[:7], [self.startup(stream=True)] + WARM_HEAD + STARTED
                         + ["Stream: first PCM chunk 341 frames (from 1024 @ 48000.0Hz -> 16kHz)\n"])
        self.assertIn("Stream received command: start\n", lines)
        self.assertEqual(lines[-4:], ["Stream received command: stop\n", "Stopping recording...\n",
                                      "SCStream stopped and released\n",
                                      "Recording stopped. Total frames: %d\n" % (len(out) // 2)])
        self.assertGreater(len(out), 0)
        self.assertTrue(whole_blocks(len(out) // 2, 16000), len(out))
        self.assertEqual(out[:4], b"\xff\x3f\xff\x3f")  # 16383 little-endian
        self.assertEqual(set(struct.unpack("<%dh" % (len(out) // 2), out)), {16383})
        self.assertFalse(os.path.exists(self.out))

    def test_empty_input_starts_and_stops_at_once(self):
        run = self.start(["--stream-pcm"], "", stdin=subprocess.DEVNULL)
        status, out = run.finish_with_output()
        self.assertEqual(status, 0)
        self.assertEqual([shape(l) for l in run.err_lines],
                         [self.startup(stream=True)] + WARM_HEAD + STARTED + STOPPED_EMPTY)
        self.assertEqual(out, b"")

    def test_time_limit_in_stream_mode(self):
        run = self.start(["--stream-pcm", "--timeout", "1"], FEED)
        run.read_until("Timeout reached. Stopping recording.\n")
        status, out = run.finish_with_output()  # stdin still open
        self.assertEqual(status, 0)
        self.assertEqual(run.err_lines[-4], "Timeout reached. Stopping recording.\n")
        self.assertEqual(self.total(run.err_lines), len(out) // 2)


class InformationOptions(ProcessTest):
    """--help, -h and --version answer on stdout and record nothing; anything
    merely like them is an unknown argument, ignored, and the run records."""

    def run_once(self, args):
        opened = os.path.join(self.dir.name, "opened")
        run = self.start(args + ["--timeout", "0"], "opened=" + opened, stdin=subprocess.DEVNULL)
        status, out = run.finish_with_output()
        return status, out.decode(), run.err_lines, os.path.exists(opened)

    def test_answers_without_capturing(self):
        usage = "Usage: marrowfen-audio [OPTION]...\n"
        version = "marrowfen-audio %s\n" % VERSION
        cases = [
            (["--help"], usage), (["-h"], usage), (["--warm", "--stream-pcm", "-h"], usage),
            (["--version"], version), (["--version", "--help"], usage),
            # Even as the value of --out: no file named --help is recorded.
            (["--out", "--help"], usage),
        ]
        for args, first_line in cases:
            with self.subTest(args=args):
                status, out, err, opened = self.run_once(args)
                self.assertEqual(status, 0)
                self.assertEqual(err, [])
                self.assertTrue(out.startswith(first_line), out)
                self.assertFalse(opened, "a capture stream was made")
                self.assertEqual(os.listdir(self.dir.name), [])

    def test_list_devices_answers_json_and_records_nothing(self):
        script = "outputs=5,7;default=7;inputs=3;apps=call:call-bin:42:7,chime::0:5"
        cases = [
            # script, args, status, stdout's JSON, stderr
            (script, ["--list-devices"], 0, {
                "outputs": [{"id": "5", "description": "5", "default": False},
                            {"id": "7", "description": "7", "default": True}],
                "inputs": [{"id": "3", "description": "3", "default": False}],
                "applications": [
                    {"name": "call", "binary": "call-bin", "pid": 42, "output": "7"},
                    {"name": "chime", "binary": "", "pid": None, "output": "5"}]}, []),
            # Wherever it stands, whatever else is asked: nothing records.
            (script, ["--warm", "--out", "--list-devices", "--device", "x"], 0, None, []),
            ("listing=error", ["--list-devices"], 1, None,
             ["Error: The capture service refused\n"]),
        ]
        for script, args, status, listing, err in cases:
            with self.subTest(args=args, script=script):
                opened = os.path.join(self.dir.name, "opened")
                run = self.start(args, script + ";opened=" + opened, stdin=subprocess.DEVNULL)
                got, out = run.finish_with_output()
                self.assertEqual(got, status)
                self.assertEqual(run.err_lines, err)
                if status == 0:
                    parsed = json.loads(out.decode())
                    if listing:
                        self.assertEqual(parsed, listing)
                else:
                    self.assertEqual(out, b"")
                self.assertFalse(os.path.exists(opened), "a capture stream was made")
                self.assertEqual(os.listdir(self.dir.name), [])

    def test_near_misses_are_ignored_and_record(self):
        for arg in ["--HELP", "-help", "--help=1", "-H", "help", "--versions", "-v"]:
            with self.subTest(arg=arg):
                status, out, err, opened = self.run_once([arg])
                self.assertEqual(status, 0)
                self.assertEqual(out, "")
                self.assertEqual(err[0], self.startup(timeout=0))
                self.assertTrue(opened)
                os.remove(os.path.join(self.dir.name, "opened"))

    def test_usage_lists_every_option_of_the_readme(self):
        with open(README, encoding="utf-8") as f:
            section = f.read().split("## Running it", 1)[1].split("\n### ", 1)[0]
        options = re.findall(r"^\| `(-[^` ]+)", section, re.MULTILINE)
        self.assertIn("--stream-pcm", options)
        _, out, _, _ = self.run_once(["--help"])
        self.assertLessEqual(max(len(line) for line in out.splitlines()), 80, out)
        for option in options:
            with self.subTest(option):
                self.assertRegex(out, r"(?m)^  .*%s\b" % re.escape(option))


if __name__ == "__main__":
    unittest.main()
