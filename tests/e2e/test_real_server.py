"""End-to-end tests: the shipped marrowfen-audio against private sound
servers (PulseAudio, and PipeWire with pipewire-pulse) with null sinks, fed
known signals with paplay. Every test runs once per server.

A constant (DC) level makes every captured block predictable whatever the
block boundaries: level x on both channels records as the shaped value of x
(0.1 -> 0.5 -> 16383 in the 16-bit file; on the 16 kHz stream 0.2 -> 30145).
Only the blocks where the sound starts or ends mix silence and level.
Each test has a hard timeout and stops every process it started.
"""
import array
import math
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
from private_server import PrivateServer  # noqa: E402
from recorder_process import RecorderProcess, without_thread_leak_reports  # noqa: E402

BIN = os.environ["MARROWFEN_BIN"]
PULSE_SCRIPT = os.environ["MARROWFEN_PULSE_SERVER_SCRIPT"]
PIPEWIRE_SCRIPT = os.environ.get("MARROWFEN_PIPEWIRE_SERVER_SCRIPT", "")

# A sanitized recorder runs several times slower, and the tests beside it
# load the machine: the gaps left at moves and restarts grow with that. The
# wall-time figures are held to their limits in the plain build.
SLACK = 3 if os.environ.get("MARROWFEN_SANITIZE") else 1
FILE_RATE = 44100
STREAM_RATE = 16000
# How the capture delivers, in seconds, for the margins of what it records:
# blocks of 1024 frames at 48 kHz, handed on four at a time, from a server
# that sends record data a fragment at a time.
BLOCK = 1024 / 48000
BATCH = 4 * BLOCK
FRAGMENT = 0.1
# What a recording may hold from just before its start: the batch held back,
# and the fragment the server was filling.
BEFORE_START = BATCH + FRAGMENT
# The longest a stop waits for a capture's answer (AudioRecorder's stopWait).
STOP_WAIT = 2.0


class Server(PrivateServer):
    """A private server for one test, its clients' thread-leak reports off."""

    def __init__(self, script, extra_sink_args):
        super().__init__(script, "marrowfen-e2e-", without_thread_leak_reports(os.environ),
                         sink_args=extra_sink_args)


def tone_levels(samples, rate):
    """A function giving the power at a frequency in samples, in dB, under
    a Blackman-Harris window (its sidelobes lie below -92 dB)."""
    n = len(samples)
    windowed = [s * (0.35875 - 0.48829 * math.cos(2 * math.pi * i / n)
                     + 0.14128 * math.cos(4 * math.pi * i / n)
                     - 0.01168 * math.cos(6 * math.pi * i / n)) for i, s in enumerate(samples)]

    def level(hz):
        # Goertzel.
        c = 2 * math.cos(2 * math.pi * hz / rate)
        s1 = s2 = 0.0
        for v in windowed:
            s1, s2 = v + c * s1 - s2, s1
        return 10 * math.log10(s1 * s1 + s2 * s2 - c * s1 * s2 + 1e-30)
    return level


def assert_run_length(test, r, seconds, least, since=None, short=2 * FRAGMENT, long=0.0):
    """seconds, the length of r's recording, against the run as the test saw
    it: no shorter than least, a stretch it recorded throughout, by more than
    short (by default what the server had not sent at the stop, a fragment,
    and one more it may be late with on a loaded machine); no longer than the
    run from since (its spawn unless given: the earliest it could begin) to
    its exit, plus what it may hold from just before the start, by more
    than long (what the changes a test makes may add)."""
    since = r.spawned if since is None else since
    test.assertGreaterEqual(seconds, least - short, "".join(r.lines))
    test.assertLessEqual(seconds, r.exited - since + BEFORE_START + long, "".join(r.lines))


def int16_samples(path):
    with wave.open(path) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 44100)
        data = w.readframes(w.getnframes())
    return struct.unpack("<%dh" % (len(data) // 2), data)


def longest_run(samples, value):
    """The longest stretch of samples equal to value, as (start, length)."""
    best, start = (0, 0), None
    for i, s in enumerate(list(samples) + [None]):
        if s == value and start is None:
            start = i
        elif s != value and start is not None:
            best = max(best, (i - start, start))
            start = None
    return best[1], best[0]


class ServerFixture:
    """A private server and a scratch directory for each test, and every
    process the test starts gone with it; the recorder at unity gain unless
    a class says otherwise, so that levels come out as played."""
    SCRIPT = None
    SINK_ARGS = []
    RECORDER_ARGS = ["--gain", "1"]

    def setUp(self):
        self.server = Server(self.SCRIPT, self.SINK_ARGS)
        self.tmp = tempfile.TemporaryDirectory()
        self.wav = os.path.join(self.tmp.name, "rec.wav")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.kill()
            if isinstance(p, subprocess.Popen):
                p.wait()
        self.server.stop()
        self.tmp.cleanup()

    def fresh_server(self):
        self.tearDown()
        self.setUp()

    def recorder(self, args, env=None):
        r = RecorderProcess([BIN, "--out", self.wav] + self.RECORDER_ARGS + args,
                            env or self.server.env)
        self.procs.append(r)
        return r


class RealServerTests(ServerFixture):
    """The tests, run once per server by the classes at the end, at the
    recorder's own gain."""
    RECORDER_ARGS = []

    def player(self, left, right, seconds, device=None):
        p = self.server.play_level(left, right, seconds, device)
        self.procs.append(p)
        return p

    def assert_level_recorded(self, samples, value, seconds):
        # Most of the played time comes back as the exact shaped level; the
        # rest is silence before and after, or the two edge blocks.
        exact = samples.count(value)
        self.assertGreater(exact, int(44062 * seconds * 0.8), "only %d exact samples" % exact)
        others = [s for s in samples if s not in (0, value)]
        self.assertLessEqual(len(others), 2 * 940 + 2)

    def test_direct_mode_records_a_level_and_stops_at_its_limit(self):
        r = self.recorder(["--timeout", "3"])
        r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
        self.player(0.1, 0.1, 1.0).wait(10)
        self.assertEqual(r.finish(close_stdin=False), 0)
        timing = [l.split(":")[0] for l in r.lines if l.startswith("[TIMING]")]
        self.assertEqual(timing, ["[TIMING] start() begin\n", "[TIMING] Permission check",
                                  "[TIMING] Get shareable content", "[TIMING] Stream setup",
                                  "[TIMING] startCapture()", "[TIMING] Total startup"])
        self.assertIn("[TIMING] Get shareable content", [l[:30] for l in r.lines])
        self.assertEqual(r.lines[-4], "Timeout reached. Stopping recording.\n")
        samples = int16_samples(self.wav)
        self.assertEqual(r.lines[-1], "Recording stopped. Total frames: %d\n" % len(samples))
        # Three seconds from the first block to the limit, the held-back tail
        # included, and never longer than the run.
        assert_run_length(self, r, len(samples) / FILE_RATE, 3)
        self.assert_level_recorded(samples, 16383, 1.0)

    def test_warm_mode_records_between_start_and_stop(self):
        r = self.recorder(["--warm"])
        r.wait_line(lambda l: l == "WARM_READY\n")
        self.player(0.3, 0.3, 0.5).wait(10)  # before start: not recorded
        # Its tail reaches the monitor about 20 ms after paplay returns; the
        # recording may begin with up to a batch (85 ms) from before "start".
        time.sleep(0.4)
        r.send("start\n")
        # The first block may be the short one the capture was filling.
        r.wait_line(lambda l: re.match(r"First buffer written: \d+ frames \(from \d+ @ 48000\.0Hz\)\n", l))
        self.player(-0.1, -0.1, 1.0).wait(10)
        r.send("stop\n")
        self.assertEqual(r.finish(close_stdin=True), 0)
        samples = int16_samples(self.wav)
        self.assertNotIn(31128, samples)
        self.assert_level_recorded(samples, -16383, 1.0)
        self.assertEqual(r.lines[-1], "Recording stopped. Total frames: %d\n" % len(samples))

    def test_stream_mode_bytes_until_end_of_input(self):
        r = self.recorder(["--stream-pcm"])
        r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
        self.player(0.2, 0.2, 1.0).wait(10)
        time.sleep(0.2)
        self.assertEqual(r.finish(close_stdin=True), 0)  # end of stdin stops
        out = bytes(r.out)
        self.assertEqual(len(out) % 2, 0)  # whole samples, whatever the chunks
        values = struct.unpack("<%dh" % (len(out) // 2), out)
        self.assertGreater(values.count(30145), int(15984 * 0.8))  # C1 75
        self.assertEqual(r.lines[-1], "Recording stopped. Total frames: %d\n" % len(values))
        self.assertFalse(os.path.exists(self.wav))

    def test_gain_one_records_a_level_at_unity(self):
        # 0.6 at unity is 0.6 × 32767 = 19660.2; the default gain would clamp it.
        for mode in ("--stream-pcm", "--warm"):
            with self.subTest(mode=mode):
                r = self.recorder([mode, "--gain", "1"])
                if mode == "--warm":
                    r.wait_line(lambda l: l == "WARM_READY\n")
                    r.send("start\n")
                r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
                self.player(0.6, 0.6, 1.0).wait(10)
                time.sleep(0.2)
                if mode == "--warm":
                    r.send("stop\n")
                self.assertEqual(r.finish(close_stdin=True), 0)
                if mode == "--warm":
                    samples = int16_samples(self.wav)
                    self.assert_level_recorded(samples, 19660, 1.0)
                else:
                    out = bytes(r.out)
                    values = struct.unpack("<%dh" % (len(out) // 2), out)
                    self.assertGreater(values.count(19660), int(16000 * 0.8))
                    self.assertEqual((min(values), max(values)), (0, 19660))

    def test_hq_stream_keeps_a_high_tone_out_of_the_band(self):
        # 1 kHz and 12 kHz together; at 16 kHz the 12 kHz tone folds onto
        # 4 kHz unless it is filtered out first.
        levels = {}
        for args in ([], ["--hq"]):
            r = self.recorder(["--stream-pcm"] + args)
            r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
            p = self.server.play_tones([(1000.0, 0.02), (12000.0, 0.02)], 1.5)
            self.procs.append(p)
            p.wait(10)
            time.sleep(0.2)
            self.assertEqual(r.finish(close_stdin=True), 0)
            out = bytes(r.out)
            x = struct.unpack("<%dh" % (len(out) // 2), out)
            self.assertGreater(len(x), 16000)
            level = tone_levels(x, 16000.0)
            noise = sorted(level(f) for f in (3600, 3700, 3800, 3900, 4100, 4200, 4300, 4400))[4]
            levels[bool(args)] = (level(1000) - noise, level(4000) - noise)
        # (1 kHz, 4 kHz) above the noise near 4 kHz, in dB.
        self.assertGreater(levels[False][0], 60, levels)
        self.assertGreater(levels[False][1], 60, levels)  # the fold this mends
        self.assertGreater(levels[True][0], 60, levels)
        self.assertLess(levels[True][1], 10, levels)

    def test_sigterm_finalises(self):
        r = self.recorder(["--warm"])
        r.wait_line(lambda l: l == "WARM_READY\n")
        r.send("start\n")
        self.player(0.1, 0.1, 0.5).wait(10)
        r.wait_line(lambda l: l.startswith("First buffer written"))
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.finish(close_stdin=False), 0)
        samples = int16_samples(self.wav)
        self.assertEqual(r.lines[-5:], [
            "Received SIGTERM\n", "Stopping recording...\n", "SCStream stopped and released\n",
            "Converted to Int16: %d frames\n" % len(samples),
            "Recording stopped. Total frames: %d\n" % len(samples)])

    def test_no_server_reachable_exits_one(self):
        env = dict(self.server.env, PULSE_SERVER="unix:" + os.path.join(self.tmp.name, "none"))
        r = self.recorder(["--warm"], env)
        self.assertEqual(r.finish(close_stdin=False), 1)
        self.assertTrue(r.lines[-1].startswith("Error: "), r.lines)
        self.assertNotIn("WARM_READY\n", r.lines)
        self.assertFalse(any(l.startswith("Stopping") for l in r.lines))

    def test_server_killed_mid_recording(self):
        r = self.recorder(["--warm"])
        r.wait_line(lambda l: l == "WARM_READY\n")
        r.send("start\n")
        r.wait_line(lambda l: l.startswith("First buffer written"))
        time.sleep(0.2)
        self.server.kill()
        r.wait_line(lambda l: l.startswith("Stream stopped with error: "))
        r.send("stop\n")
        self.assertEqual(r.finish(close_stdin=True), 0)
        # The stop did not wait out its bound: the wait for the capture's
        # answer lies between these two lines, and would last STOP_WAIT.
        waited = (r.seen_at(lambda l: l == "SCStream stopped and released\n")
                  - r.seen_at(lambda l: l == "Stopping recording...\n"))
        self.assertLess(waited, STOP_WAIT, r.lines)
        samples = int16_samples(self.wav)
        self.assertEqual(r.lines[-1], "Recording stopped. Total frames: %d\n" % len(samples))
        self.assertGreater(len(samples), 0)


    # ---- Following what the user hears -------------------------------------

    # How each mode starts and stops, and its rate.
    MODES = {"direct": (["--timeout", "4"], FILE_RATE), "warm": (["--warm"], FILE_RATE),
             "stream": (["--stream-pcm"], STREAM_RATE)}

    def start_mode(self, mode):
        args, _ = self.MODES[mode]
        r = self.recorder(args)
        if mode == "warm":
            r.wait_line(lambda l: l == "WARM_READY\n")
            r.send("start\n")
        r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
        return r, time.monotonic()

    def stop_mode(self, mode, r):
        """Stops the recorder; returns its samples and the wall time of the stop."""
        if mode == "direct":
            self.assertEqual(r.finish(close_stdin=False), 0)
            stopped = None
        else:
            if mode == "warm":
                r.send("stop\n")
            stopped = time.monotonic()
            self.assertEqual(r.finish(close_stdin=True), 0)
        if mode == "stream":
            out = bytes(r.out)
            return struct.unpack("<%dh" % (len(out) // 2), out), stopped
        return int16_samples(self.wav), stopped

    def assert_length_matches(self, mode, r, samples, rate, began, stopped):
        """As long as the run: in direct mode its limit, else at least from
        the start seen to the stop asked for, at most the run as seen. Moves
        and restarts may leave a few ms each unfilled."""
        least = 4.0 if mode == "direct" else stopped - began
        since = r.seen_at(lambda l: l == "WARM_READY\n") if mode == "warm" else None
        assert_run_length(self, r, len(samples) / rate, least, since, short=0.3)

    def assert_one_then_other(self, samples, first, second, rate, max_gap=None, least=1.0):
        """first, then second, each for most of least seconds; between the
        last of one and the first of the other at most max_gap seconds."""
        self.assertGreater(samples.count(first), int(rate * least * 0.8), "too little of the first")
        self.assertGreater(samples.count(second), int(rate * least * 0.8), "too little of the second")
        last_first = len(samples) - 1 - samples[::-1].index(first)
        first_second = samples.index(second)
        self.assertLess(last_first, first_second, "the levels are not in order")
        if max_gap is not None:
            self.assertLessEqual((first_second - last_first - 1) / rate, max_gap)
        return first_second

    def test_follows_the_default_sink_to_another_output(self):
        self.server.add_sink("second")
        for mode, (_, rate) in self.MODES.items():
            with self.subTest(mode=mode):
                self.server.set_default_sink("marrowfen_null")
                # 0.1 on the first sink, 0.2 on the second. As on a desktop,
                # the player on the old default moves along to the new one,
                # which then plays 0.3: 16383 before the switch, 31128 after.
                self.player(0.1, 0.1, 6, device="marrowfen_null")
                self.player(0.2, 0.2, 6, device="second")
                r, began = self.start_mode(mode)
                time.sleep(1.2)
                asked = time.monotonic()
                self.server.set_default_sink("second")
                r.wait_line(lambda l: l == "Capture moved to second\n", limit=2)
                moved = r.seen_at(lambda l: l == "Capture moved to second\n")
                time.sleep(1.2)
                samples, stopped = self.stop_mode(mode, r)
                # The player moves with the default, the capture with it: what
                # is neither level lasts no longer than 0.1 s, or than the move
                # took as seen from here (the two levels' edge blocks aside).
                self.assert_one_then_other(samples, 16383, 31128, rate,
                                           max_gap=max(0.1, moved - asked + 2 * BLOCK))
                self.assert_length_matches(mode, r, samples, rate, began, stopped)
                self.assertFalse(any(l.startswith("Stream stopped with error") for l in r.lines))
                for p in self.procs:
                    p.kill()
                self.procs.clear()

    def test_warm_capture_follows_before_recording_starts(self):
        self.server.add_sink("second")
        self.player(0.1, 0.1, 6, device="marrowfen_null")
        self.player(0.2, 0.2, 6, device="second")
        r = self.recorder(["--warm"])
        r.wait_line(lambda l: l == "WARM_READY\n")
        self.server.set_default_sink("second")
        r.wait_line(lambda l: l == "Capture moved to second\n", limit=2)
        r.send("start\n")
        r.wait_line(lambda l: l.startswith("First buffer written"))
        time.sleep(1.0)
        samples, _ = self.stop_mode("warm", r)
        # Blocks the old sink sent before the move may still have been on
        # their way at "start": at most what the recording holds from
        # before its start (and the block the levels meet in), then only
        # the new.
        self.assertGreater(samples.count(31128), int(FILE_RATE * 0.8))
        first_new = samples.index(31128)
        self.assertLessEqual(first_new, int(FILE_RATE * (BEFORE_START + BLOCK)))
        self.assertNotIn(16383, samples[first_new:])

    def test_captured_sink_unloaded_moves_to_the_one_left(self):
        self.server.add_sink("second")
        first = self.player(0.1, 0.1, 6, device="marrowfen_null")
        self.player(-0.1, -0.1, 6, device="second")
        r, began = self.start_mode("warm")
        time.sleep(1.2)
        first.kill()  # it would move along with the recorder
        first.wait()
        self.server.unload_sink("marrowfen_null")
        r.wait_line(lambda l: l == "Capture moved to second\n", limit=2)
        time.sleep(1.2)
        samples, stopped = self.stop_mode("warm", r)
        self.assert_one_then_other(samples, 16383, -16383, FILE_RATE)
        self.assert_length_matches("warm", r, samples, FILE_RATE, began, stopped)
        self.assertFalse(any(l.startswith("Stream stopped with error") for l in r.lines))

    def test_last_sink_unloaded_stops_with_an_error(self):
        # PipeWire puts in a dummy sink when the last one goes; not here.
        self.server.unload_module("module-always-sink")
        r, _ = self.start_mode("warm")
        r.wait_line(lambda l: l.startswith("First buffer written"))
        self.server.unload_sink("marrowfen_null")
        r.wait_line(lambda l: l.startswith("Stream stopped with error: "))
        r.send("stop\n")
        self.assertEqual(r.finish(close_stdin=True), 0)
        self.assertFalse(any(l.startswith("Capture moved") for l in r.lines))

    def test_server_restarted_resumes_the_same_recording(self):
        for mode in ("warm", "stream"):
            with self.subTest(mode=mode):
                rate = self.MODES[mode][1]
                r, began = self.start_mode(mode)
                self.player(0.1, 0.1, 0.8).wait(10)
                self.server.kill()
                r.wait_line(lambda l: l.startswith("Stream stopped with error: "))
                time.sleep(0.3)
                self.server.restart()
                # Retries come at most a second apart; the limit is for a hang.
                r.wait_line(lambda l: l == "Capture resumed\n", limit=10)
                played = time.monotonic()
                self.player(-0.1, -0.1, 1.0).wait(10)
                drained = time.monotonic()
                time.sleep(0.2)
                samples, stopped = self.stop_mode(mode, r)
                # The outage is silence of its length: the second level is
                # at its true time and the whole is as long as the run. It
                # starts no sooner than it was played, and ends no later than
                # its player drained it (a few ms the restart left unfilled
                # aside); the recording began after the spawn (or the warm
                # start), less what it holds from before it.
                second = self.assert_one_then_other(samples, 16383, -16383, rate, least=0.8)
                self.assertGreaterEqual(second / rate, played - began - 0.3)
                since = r.seen_at(lambda l: l == "WARM_READY\n") if mode == "warm" else r.spawned
                last = len(samples) - 1 - samples[::-1].index(-16383)
                self.assertLessEqual(last / rate, drained - since + BEFORE_START)
                self.assert_length_matches(mode, r, samples, rate, began, stopped)
                self.assertEqual(r.lines[-1],
                                 "Recording stopped. Total frames: %d\n" % len(samples))


    # ---- Wall time through changes ------------------------------------------

    def assert_wall_time_kept(self, seconds, during, delta):
        """A direct recording of the given limit, with during() run while it
        records, is as long as its limit, less delta (the changes' small
        gaps together, either way) and the fragment the server had not sent
        at the stop, and no longer than the run, more delta; returns its
        lines."""
        if self.SCRIPT != PULSE_SCRIPT:
            # PipeWire re-times a moved or restarted stream its own way: not
            # yet kept on wall time (bench/README.md has the figures).
            self.skipTest("PulseAudio only")
        r = self.recorder(["--timeout", str(seconds)])
        r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
        during()
        self.assertEqual(r.finish(close_stdin=False), 0)
        assert_run_length(self, r, len(int16_samples(self.wav)) / FILE_RATE, seconds,
                          short=FRAGMENT + delta * SLACK, long=delta * SLACK)
        return r.lines

    def test_default_switches_keep_wall_time(self):
        self.server.add_sink("second")

        def switch():
            began = time.monotonic()
            for i in range(60):
                self.server.pactl("set-default-sink", ("second", "marrowfen_null")[i % 2])
                time.sleep(max(0, began + 0.19 * (i + 1) - time.monotonic()))

        # Each move's gap is judged by the reads after it; a small one is
        # left (a few ms each), so sixty of them stay within a quarter second.
        lines = self.assert_wall_time_kept(13, switch, 0.25)
        self.assertFalse(any(l.startswith("Stream stopped") for l in lines))

    def test_server_restarts_keep_wall_time(self):
        def restart():
            for _ in range(16):
                self.server.kill()
                self.server.restart()
                time.sleep(0.2)

        lines = self.assert_wall_time_kept(14, restart, 0.1)
        self.assertGreater(lines.count("Capture resumed\n"), 0)

    def test_sink_suspended_until_the_stop_keeps_wall_time(self):
        # A suspended sink sends nothing, not even holes: the rest of the
        # run is silence of its length, and reported.
        self.player(0.1, 0.1, 10)
        r = self.recorder(["--timeout", "6"])
        r.wait_line(lambda l: l == "AudioRecorder capture started.\n")
        time.sleep(2)
        asked = time.monotonic()
        self.server.pactl("suspend-sink", "marrowfen_null", "1")
        suspended = time.monotonic()
        self.assertEqual(r.finish(close_stdin=False), 0)
        samples = int16_samples(self.wav)
        assert_run_length(self, r, len(samples) / FILE_RATE, 6)
        # From the suspension on, silence: it came at most suspended - spawn
        # into the recording (what it holds from before the start aside).
        quiet_from = int((suspended - r.spawned + BEFORE_START) * FILE_RATE)
        self.assertEqual(samples[quiet_from:].count(0), len(samples[quiet_from:]))
        self.assertGreater(len(samples) - quiet_from, FILE_RATE)  # the check saw silence
        if self.SCRIPT != PULSE_SCRIPT:
            return  # PipeWire's suspended monitor goes on sending silence
        lost = [l for l in r.lines if l.startswith("Capture lost ")]
        self.assertEqual(len(lost), 1, r.lines)
        # The loss lasts from the last fragment before the suspension to the
        # stop: no longer than from a fragment before asking for it to the
        # exit, no shorter than from its end to the limit (the gate opened
        # after the spawn), give or take the stop's margin.
        reported = float(lost[0].split()[2][:-1])
        self.assertLessEqual(reported, r.exited - asked + FRAGMENT + BATCH)
        self.assertGreaterEqual(reported, r.spawned + 6 - suspended - 2 * FRAGMENT)
        self.assertGreater(samples.count(16383), int(1.5 * FILE_RATE))


@unittest.skipUnless(os.path.exists("/usr/bin/pulseaudio"), "pulseaudio is not installed")
class OnPulseAudio(RealServerTests, unittest.TestCase):
    SCRIPT = PULSE_SCRIPT
    # Without it a null sink renders in 2 s blocks.
    SINK_ARGS = ["norewinds=1"]


@unittest.skipUnless(PIPEWIRE_SCRIPT, "PipeWire runs in the plain build only")
class OnPipeWire(RealServerTests, unittest.TestCase):
    SCRIPT = PIPEWIRE_SCRIPT


if __name__ == "__main__":
    unittest.main()
