"""End-to-end tests of --events-fd: the shipped marrowfen-audio's events as a
controller reads them, on private sound servers, for a file, a stream and a
file with the microphone. A constant level 0.05 records at the default gain
as 0.25, -12.04 dBFS; the microphone's 0.1 as 0.5, -6.02 dBFS.
Each test has a hard timeout and stops every process it started.
"""
import datetime
import json
import os
import struct
import sys
import tempfile
import threading
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from recorder_process import RecorderProcess  # noqa: E402
from test_microphone import MicrophoneTests  # noqa: E402
from test_real_server import BIN, PIPEWIRE_SCRIPT, PULSE_SCRIPT, RealServerTests  # noqa: E402

OUTPUT_DBFS, MIC_DBFS = -12.04, -6.02


class EventReader:
    """Collects the event lines as they arrive, each with the test's own
    wall-clock time of arrival."""

    def __init__(self, fd):
        self.file = os.fdopen(fd, "rb")
        self.lines = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.file:
            self.lines.append((time.time(), raw))

    def events(self):
        self.thread.join(10)
        self.file.close()
        return [json.loads(raw) for _, raw in self.lines]


def wall_clock(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def file_channel(path, channel):
    with wave.open(path) as w:
        channels = w.getnchannels()
        data = w.readframes(w.getnframes())
    return struct.unpack("<%dh" % (len(data) // 2), data)[channel::channels]


class EventTests:
    SCRIPT = None
    SINK_ARGS = []

    # The fixtures of the other real-server tests: a server, a directory, and
    # every process started stopped at the end; a microphone as they make one.
    setUp = RealServerTests.setUp
    tearDown = RealServerTests.tearDown
    add_mic = MicrophoneTests.add_mic
    set_default_source = MicrophoneTests.set_default_source

    def add_microphone(self):
        """A remap source over a second null sink's monitor, as the default
        input: what is played into "micsink" is the microphone."""
        self.server.add_sink("micsink")
        self.add_mic("mic")
        self.set_default_source("mic")

    def record(self, args, mic, suspend):
        """A run that plays 3 s of the level (and the microphone's), with the
        sink suspended for a second in the middle when asked; returns the
        events, the stderr lines and the test's clock at the first-block line."""
        read_end, write_end = os.pipe()
        events = EventReader(read_end)
        r = RecorderProcess([BIN, "--out", self.wav, "--events-fd", str(write_end)] + args,
                            self.server.env, pass_fds=(write_end,))
        os.close(write_end)
        self.procs.append(r)
        stream = "--stream-pcm" in args
        if not stream:
            r.wait_line(lambda l: l == "WARM_READY\n")
            r.send("start\n")
        first = "Stream: first PCM chunk" if stream else "First buffer written"
        r.wait_line(lambda l: l.startswith(first))
        first_at = time.time()
        players = [self.server.play_level(0.05, 0.05, 3.0)]
        if mic:
            players.append(self.server.play_level(0.1, 0.1, 3.0, device="micsink"))
        self.procs.extend(players)
        if suspend:
            time.sleep(1.0)
            self.server.pactl("suspend-sink", "marrowfen_null", "1")
            time.sleep(1.0)
            self.server.pactl("suspend-sink", "marrowfen_null", "0")
        for p in players:
            p.wait(15)
        time.sleep(0.3)
        if not stream:
            r.send("stop\n")
        self.assertEqual(r.finish(close_stdin=True), 0)
        return events.events(), r.lines, first_at

    def test_events_of_a_file_a_stream_and_the_microphone(self):
        # PipeWire's suspended monitor goes on sending silence: no loss there.
        loss = self.SCRIPT == PULSE_SCRIPT
        cases = [("file", ["--warm"], False, loss, 44100, 1),
                 ("stream", ["--stream-pcm"], False, False, 16000, 1),
                 ("microphone", ["--warm", "--mic"], True, False, 44100, 2)]
        for name, args, mic, suspend, rate, channels in cases:
            with self.subTest(name):
                if mic:
                    self.add_microphone()
                events, lines, first_at = self.record(args, mic, suspend)
                names = [e["event"] for e in events]
                self.assertEqual(names[0], "ready", names)
                self.assertEqual(names[-1], "stopped", names)
                self.assertEqual(names.count("started"), 1)
                ready = events[0]
                self.assertEqual((ready["rate"], ready["channels"]), (rate, channels))
                self.assertEqual(ready["microphone"], "channel" if mic else "off")

                started = events[names.index("started")]
                self.assertEqual((started["rate"], started["channels"]), (rate, channels))
                if "--stream-pcm" in args:
                    self.assertIs(started["stream"], True)
                else:
                    self.assertEqual(started["path"], self.wav)
                self.assertLess(abs(first_at - wall_clock(started["wall_clock"])), 1.0,
                                (started, first_at))

                levels = [e for e in events if e["event"] == "level"]
                seconds = levels[-1]["t"] - levels[0]["t"]
                self.assertGreater(seconds, 2.5)
                for second in range(int(seconds)):
                    begin = levels[0]["t"] + second
                    count = sum(1 for e in levels if begin <= e["t"] < begin + 1)
                    self.assertGreaterEqual(count, 5, "second %d" % second)
                # Most of the 3 s played read as the level, none above it.
                for channel, dbfs in enumerate([OUTPUT_DBFS, MIC_DBFS][:channels]):
                    peaks = [e["peak_dbfs"][channel] for e in levels]
                    near = [p for p in peaks if abs(p - dbfs) <= 0.2]
                    self.assertGreater(len(near), 10 if suspend else 20, (channel, peaks))
                    self.assertLessEqual(max(peaks), dbfs + 0.2, (channel, peaks))

                total = int(lines[-1].rsplit(" ", 1)[1])
                self.assertEqual(lines[-1], "Recording stopped. Total frames: %d\n" % total)
                self.assertEqual(events[-1]["frames"], total)

                if suspend:
                    lost = [e for e in events if e["event"] == "lost"]
                    self.assertEqual(len(lost), 1, names)
                    samples = file_channel(self.wav, 0)
                    # The silence the loss left: zeros from lost.frame on, for
                    # about its length, with the level on either side.
                    at = lost[0]["frame"]
                    length = int(lost[0]["seconds"] * rate)
                    self.assertAlmostEqual(lost[0]["seconds"], 1.0, delta=0.3)
                    gap = samples[at + 441:at + length - 441]
                    self.assertEqual(gap.count(0), len(gap))
                    self.assertNotIn(0, samples[at - 4410:at - 441])
                    self.assertNotIn(0, samples[at + length + 441:at + length + 4410])
                for p in self.procs:
                    p.kill()
                self.procs.clear()


@unittest.skipUnless(os.path.exists("/usr/bin/pulseaudio"), "pulseaudio is not installed")
class OnPulseAudio(EventTests, unittest.TestCase):
    SCRIPT = PULSE_SCRIPT
    # Without it a null sink renders in 2 s blocks.
    SINK_ARGS = ["norewinds=1"]


@unittest.skipUnless(PIPEWIRE_SCRIPT, "PipeWire runs in the plain build only")
class OnPipeWire(EventTests, unittest.TestCase):
    SCRIPT = PIPEWIRE_SCRIPT


if __name__ == "__main__":
    unittest.main()
