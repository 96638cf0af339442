"""A careless controller and a hostile environment, against the driver on the
scripted capture service: floods of input, readers that go away, signals
other than SIGTERM. Every run has a hard timeout and is killed if it
outlives it.
"""
import os
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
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


class StalledReaders(unittest.TestCase):
    """Readers that stop reading, or go away: the recording goes on, and every
    stop ends the run within about two seconds."""
    PAUSE = 3 if SANITIZED else 10

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.dir.name, "rec.wav")
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            for pipe in (proc.stdin, proc.stdout, proc.stderr):
                if pipe:
                    pipe.close()
        self.dir.cleanup()

    def spawn(self, args, stdout=subprocess.DEVNULL):
        env = without_thread_leak_reports(dict(os.environ, MARROWFEN_SCRIPT=FEED))
        proc = subprocess.Popen([BIN, "--out", self.out] + args, env=env, stdin=subprocess.PIPE,
                                stdout=stdout, stderr=subprocess.PIPE)
        self.procs.append(proc)
        return proc

    def read_lines_until(self, proc, prefix):
        for line in proc.stderr:
            if line.startswith(prefix):
                return
        self.fail("no line starting with %r" % prefix)

    def test_unread_stderr_stops_neither_the_recording_nor_sigterm(self):
        proc = self.spawn(["--warm"])
        self.read_lines_until(proc, b"WARM_READY")
        # Fill standard error to the brim with echoes nobody reads.
        proc.stdin.write(b"filler line to fill the pipe\n" * 20000)
        proc.stdin.write(b"start\n")
        proc.stdin.flush()
        time.sleep(self.PAUSE)
        began = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        # The controller reads again; the queued lines, the last ones included,
        # reach it (the oldest may have been dropped, with a count).
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(proc.stderr.readlines()))
        reader.start()
        status = proc.wait(timeout=20)
        took = time.monotonic() - began
        reader.join(10)
        rest = b"".join(lines).decode()
        self.assertEqual(status, 0)
        self.assertLess(took, 6, "the stop took %.1f s" % took)
        self.assertTrue(rest.endswith("Recording stopped. Total frames: %d\n" % self.frames()),
                        rest[-300:])
        # About PAUSE seconds of audio at 200 blocks of 940 frames a second.
        self.assertGreater(self.frames(), 0.5 * self.PAUSE * 200 * 940)

    def frames(self):
        with wave.open(self.out) as w:
            return w.getnframes()

    def test_stalled_stdout_does_not_delay_a_stop(self):
        proc = self.spawn(["--stream-pcm"], stdout=subprocess.PIPE)
        self.read_lines_until(proc, b"Stream: first PCM chunk")
        time.sleep(self.PAUSE)  # stdout unread: the pipe and the stream's buffer fill
        began = time.monotonic()
        proc.stdin.write(b"stop\n")
        proc.stdin.flush()
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(proc.stderr.readlines()))
        reader.start()
        status = proc.wait(timeout=20)
        took = time.monotonic() - began
        reader.join(10)
        self.assertEqual(status, 0)
        self.assertLess(took, 3, "the stop took %.1f s" % took)
        text = b"".join(lines).decode()
        self.assertIn("Stream: dropped ", text)
        self.assertTrue(text.endswith("Recording stopped. Total frames: %s" %
                                      text.rsplit("Total frames: ", 1)[1]))

    def test_stdout_reader_that_goes_away_ends_the_run_cleanly(self):
        env = without_thread_leak_reports(dict(os.environ, MARROWFEN_SCRIPT=FEED))
        head = subprocess.Popen(["head", "-c", "1000"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL)
        self.procs.append(head)
        proc = subprocess.Popen([BIN, "--stream-pcm"], env=env, stdin=subprocess.PIPE,
                                stdout=head.stdin, stderr=subprocess.PIPE)
        self.procs.append(proc)
        head.stdin.close()
        status = proc.wait(timeout=20)
        lines = proc.stderr.read().decode().splitlines()
        self.assertEqual(status, 0)
        self.assertIn("Stream: standard output was closed by its reader", lines)
        self.assertEqual(lines[-3:-1], ["Stopping recording...", "SCStream stopped and released"])
        self.assertTrue(lines[-1].startswith("Recording stopped. Total frames: "))


class OutputPaths(unittest.TestCase):
    """What lies at --out, what the run makes of it, and its exit status."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def record(self, out, seconds=1):
        env = without_thread_leak_reports(dict(os.environ, MARROWFEN_SCRIPT=FEED))
        proc = subprocess.run([BIN, "--out", out, "--timeout", str(seconds)], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=30, cwd=self.root)
        return proc.returncode, proc.stderr.decode().splitlines()

    def test_path_table(self):
        def fifo(path):
            os.mkfifo(path)

        def device(path):
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # like /dev/null

        def directory(path):
            os.mkdir(path)

        def link_to_file(path):
            with open(path + ".target", "w") as f:
                f.write("precious")
            os.symlink(path + ".target", path)

        def old_file(path):
            with open(path, "w") as f:
                f.write("old recording")

        cases = [
            # name, what to plant, the --out text, status, left a 16-bit file
            ("missing directory", None, "missing/rec.wav", 2, False),
            ("directory", directory, "rec.wav", 2, False),
            ("FIFO", fifo, "rec.wav", 2, False),
            ("device node", device, "rec.wav", 2, False),
            ("empty path", None, "", 2, False),
            ("name too long", None, "x" * 300 + ".wav", 2, False),
            ("link to a file", link_to_file, "rec.wav", 0, True),
            ("old file", old_file, "rec.wav", 0, True),
        ]
        for name, plant, out, status, kept in cases:
            with self.subTest(name):
                try:
                    self.check_path(plant, out, status, kept, link_to_file)
                finally:
                    for entry in os.listdir(self.root):
                        full = os.path.join(self.root, entry)
                        if os.path.isdir(full) and not os.path.islink(full):
                            os.rmdir(full)
                        else:
                            os.unlink(full)

    def check_path(self, plant, out, status, kept, link_to_file):
        path = os.path.join(self.root, out) if out else ""
        if plant:
            plant(path)
        before = os.lstat(path) if plant else None
        got, lines = self.record(path)
        self.assertEqual(got, status, lines)
        failures = [l for l in lines if l.startswith("Failed to create output file: ")
                    and " more times" not in l]
        # The same failure again is held back for a second.
        self.assertEqual(len(failures) == 0, kept, lines)
        self.assertLessEqual(len(failures), 2, lines)
        self.assertTrue(lines[-1].startswith("Recording stopped. Total frames: "), lines)
        if kept:
            st = os.lstat(path)
            self.assertTrue(stat.S_ISREG(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
            with wave.open(path) as w:
                self.assertEqual(w.getsampwidth(), 2)
                self.assertGreater(w.getnframes(), 0)
        elif before is not None:
            # What was there is left alone, whatever it is.
            st = os.lstat(path)
            self.assertEqual((st.st_mode, st.st_ino), (before.st_mode, before.st_ino))
        if plant is link_to_file:
            with open(path + ".target") as f:
                self.assertEqual(f.read(), "precious")
        for leftover in os.listdir(self.root):
            self.assertFalse(leftover.startswith((".tmp", ".marrowfen-partial-")), leftover)

    def test_recorders_sharing_a_directory_keep_their_own_files(self):
        for count in (2, 4):
            env = without_thread_leak_reports(dict(os.environ, MARROWFEN_SCRIPT=FEED))
            outs = [os.path.join(self.root, "rec%d.wav" % i) for i in range(count)]
            procs = [subprocess.Popen([BIN, "--out", out, "--timeout", "1"], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE) for out in outs]
            try:
                results = [(p.wait(timeout=30), p.stderr.read().decode()) for p in procs]
            finally:
                for p in procs:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    p.stderr.close()
            for out, (status, err) in zip(outs, results):
                self.assertEqual(status, 0, err)
                total = int(err.rsplit("Total frames: ", 1)[1])
                with wave.open(out) as w:
                    self.assertEqual((w.getsampwidth(), w.getnframes()), (2, total))
            self.assertEqual(sorted(os.listdir(self.root)), sorted(os.path.basename(o) for o in outs))
            for out in outs:
                os.unlink(out)


@unittest.skipIf(SANITIZED, "a sanitizer reserves far more address space than any limit here")
class ResourceLimits(unittest.TestCase):
    """A thread, descriptor or buffer that cannot be made is an "Error: " line
    and status 1 at start-up, a reported failure later; never an abort."""

    def run_limited(self, limit, value, out):
        import resource

        def apply():
            resource.setrlimit(limit, (value, value))
        env = without_thread_leak_reports(dict(os.environ, MARROWFEN_SCRIPT=FEED))
        proc = subprocess.run([BIN, "--out", out, "--timeout", "1"], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, preexec_fn=apply, timeout=20)
        return proc.returncode, proc.stderr.decode("utf-8", "replace").splitlines()

    def check_ending(self, status, lines):
        if status == 127:  # the loader itself could not map the libraries
            return
        self.assertIn(status, (0, 1, 2), lines)
        self.assertFalse(any("terminate called" in l for l in lines), lines)
        if status == 1:
            self.assertTrue(lines[-1].startswith("Error: cannot create "), lines)
        else:
            self.assertTrue(lines[-1].startswith("Recording stopped. Total frames: "), lines)

    def test_address_space_limits_from_too_small_to_enough(self):
        import resource
        with tempfile.TemporaryDirectory() as root:
            out = os.path.join(root, "rec.wav")
            ran = False
            for megabytes in range(4, 129, 2):
                with self.subTest(megabytes=megabytes):
                    status, lines = self.run_limited(resource.RLIMIT_AS, megabytes << 20, out)
                    self.check_ending(status, lines)
                    if status == 0:
                        ran = True
                        break
            # The recorder needs little: 128 MiB is plenty.
            self.assertTrue(ran)

    def test_descriptor_limits(self):
        import resource
        with tempfile.TemporaryDirectory() as root:
            out = os.path.join(root, "rec.wav")
            for count in range(4, 16):
                with self.subTest(descriptors=count):
                    status, lines = self.run_limited(resource.RLIMIT_NOFILE, count, out)
                    self.check_ending(status, lines)
                    if status == 2:  # the file or its rewrite failed, and said so
                        self.assertTrue(any(l.startswith(("Failed to create output file: ",
                                                          "Int16 conversion error: "))
                                            for l in lines), lines)


if __name__ == "__main__":
    unittest.main()
