"""End-to-end tests of the compressed outputs: an --out name ending in .flac
records FLAC, .opus or .ogg records Ogg Opus, each with and without --mic,
against private servers (PulseAudio, and PipeWire with pipewire-pulse).

The files are decoded with ffmpeg. FLAC must hold exactly the 16-bit values
the WAV path holds for the same signal: at unity gain a level x records as
int(x * 32767), 0.125 -> 4095 on the output's channel and 0.25 -> 8191 on
the microphone's. Opus is lossy and removes DC, so it is judged by a 1 kHz
tone's energy against the WAV path's and by its decoded length.
Each test has a hard timeout and stops every process it started.
"""
import math
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from recorder_process import RecorderProcess  # noqa: E402
from test_real_server import BIN, PIPEWIRE_SCRIPT, PULSE_SCRIPT, Server  # noqa: E402

# A sanitized recorder runs several times slower beside other tests, and may
# have more in hand when it is killed; the plain build holds the limits.
KILL_SLACK = 0.5 if os.environ.get("MARROWFEN_SANITIZE") else 0.0

OUTPUT, MIC = 0.125, 0.25
RECORDED = {OUTPUT: 4095, MIC: 8191}
# The blocks where a level starts or ends mix it with silence, per channel.
EDGE_SAMPLES = 2 * (2 * 940 + 2)
# name ending, file rate, decoder's sample format
FORMATS = {"wav": (".wav", 44100), "flac": (".FLAC", 44100), "opus": (".opus", 48000),
           "ogg": (".ogg", 48000)}


def decode(path, channels, sample_format="s16le"):
    """The file's samples, one list per channel, as ffmpeg decodes them;
    ffmpeg must find nothing wrong in the file."""
    done = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", sample_format,
                           "-"], capture_output=True, timeout=60)
    if done.returncode != 0 or done.stderr:
        raise AssertionError("ffmpeg: %s" % done.stderr.decode(errors="replace"))
    code, size = ("h", 2) if sample_format == "s16le" else ("f", 4)
    values = struct.unpack("<%d%s" % (len(done.stdout) // size, code), done.stdout)
    return [values[c::channels] for c in range(channels)]


def stream_info(path):
    """(codec, rate, channels) of the file's audio stream."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    codec, rate, channels = out.strip().split(",")
    return codec, int(rate), int(channels)


def energy(samples, rate):
    """The sum of squares over the rate: the same for the same sound at any
    rate, wherever it lies in the recording."""
    return sum(s * s for s in samples) / rate


def total(lines):
    stopped = [l for l in lines if l.startswith("Recording stopped. Total frames: ")]
    assert len(stopped) == 1, lines
    return int(stopped[0].split()[-1])


class FormatTests:
    SCRIPT = None
    SINK_ARGS = []

    def setUp(self):
        self.server = Server(self.SCRIPT, self.SINK_ARGS)
        self.server.add_sink("micsink")
        # The microphone: a source over the second sink's monitor.
        self.server.pactl("load-module", "module-remap-source", "master=micsink.monitor",
                          "source_name=mic", "source_properties=device.description=mic")
        self.server.pactl("set-default-source", "mic")
        deadline = time.monotonic() + 5
        while self.server.pactl("get-default-source") != "mic":
            if time.monotonic() > deadline:
                raise AssertionError("the default source did not become mic")
            time.sleep(0.01)
        self.tmp = tempfile.TemporaryDirectory()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.kill()
            if isinstance(p, subprocess.Popen):
                p.wait()
        self.server.stop()
        self.tmp.cleanup()

    def path(self, ending, name="rec"):
        return os.path.join(self.tmp.name, name + ending)

    def recorder(self, out, args):
        r = RecorderProcess([BIN, "--out", out, "--gain", "1"] + args, self.server.env)
        self.procs.append(r)
        return r

    def play(self, process):
        self.procs.append(process)
        return process

    def warm_take(self, out, mic, play):
        """A warm recording of what play() plays; returns the recorder's lines."""
        r = self.recorder(out, ["--warm"] + (["--mic"] if mic else []))
        r.wait_line(lambda l: l == "WARM_READY\n")
        r.send("start\n")
        r.wait_line(lambda l: l.startswith("First buffer written: "))
        for p in play():
            p.wait(15)
        time.sleep(0.3)
        r.send("stop\n")
        self.assertEqual(r.finish(close_stdin=True), 0, r.lines)
        return r.lines

    def play_levels(self, mic):
        players = [self.play(self.server.play_level(OUTPUT, OUTPUT, 1.0))]
        if mic:
            players.append(self.play(self.server.play_level(MIC, MIC, 1.0, "micsink")))
        return players

    def play_tones(self, mic):
        players = [self.play_tone(1000.0, 0.3, 1.5)]
        if mic:
            players.append(self.play_tone(1000.0, 0.15, 1.5, "micsink"))
        return players

    def play_tone(self, hz, amplitude, seconds, device=None):
        """A sine on both channels, faded in and out over 50 ms."""
        frames, fade = int(48000 * seconds), int(48000 * 0.05)
        samples = []
        for i in range(frames):
            v = amplitude * math.sin(2 * math.pi * hz * i / 48000.0)
            edge = min(i, frames - 1 - i)
            if edge < fade:
                v *= 0.5 - 0.5 * math.cos(math.pi * edge / fade)
            samples += (v, v)
        path = os.path.join(self.server.dir, "tone-%g-%g-%g.raw" % (hz, amplitude, seconds))
        with open(path, "wb") as f:
            f.write(struct.pack("<%df" % len(samples), *samples))
        command = ["paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2"]
        if device:
            command.append("--device=" + device)
        return self.play(subprocess.Popen(command + [path], env=self.server.env))

    def assert_lines(self, lines, out, frames):
        """The lines of a take as the WAV path has them, without the
        conversion."""
        self.assertIn("Output file opened: %s\n" % out, lines)
        self.assertFalse([l for l in lines if l.startswith(("Converted to Int16", "Write error",
                                                            "Int16 conversion"))], lines)
        self.assertEqual(lines[-3:], ["Stopping recording...\n", "SCStream stopped and released\n",
                                      "Recording stopped. Total frames: %d\n" % frames])

    # ---- What each format holds -------------------------------------------

    def test_flac_holds_the_wav_paths_values(self):
        for mic in (False, True):
            for name in ("wav", "flac"):
                with self.subTest(format=name, mic=mic):
                    ending, rate = FORMATS[name]
                    out = self.path(ending, "%s-%d" % (name, mic))
                    lines = self.warm_take(out, mic, lambda: self.play_levels(mic))
                    channels = 2 if mic else 1
                    self.assertEqual(stream_info(out),
                                     ("pcm_s16le" if name == "wav" else "flac", rate, channels))
                    decoded = decode(out, channels)
                    self.assertEqual(len(decoded[0]), total(lines))
                    if name == "flac":
                        self.assert_lines(lines, out, total(lines))
                    levels = [OUTPUT, MIC] if mic else [OUTPUT]
                    for samples, level in zip(decoded, levels):
                        value = RECORDED[level]
                        self.assertGreater(samples.count(value), int(rate * 0.8))
                        strays = [s for s in samples if s not in (0, value)]
                        self.assertLessEqual(len(strays), EDGE_SAMPLES, strays[:20])

    def test_opus_keeps_a_tones_level_and_the_recordings_length(self):
        for mic in (False, True):
            channels = 2 if mic else 1
            out = self.path(".wav", "reference-%d" % mic)
            self.warm_take(out, mic, lambda: self.play_tones(mic))
            reference = [energy(c, 32767.0 ** 2 * 44100) for c in decode(out, channels)]
            for name in ("opus", "ogg"):
                with self.subTest(format=name, mic=mic):
                    ending, rate = FORMATS[name]
                    out = self.path(ending, "%s-%d" % (name, mic))
                    lines = self.warm_take(out, mic, lambda: self.play_tones(mic))
                    self.assert_lines(lines, out, total(lines))
                    self.assertEqual(stream_info(out), ("opus", rate, channels))
                    decoded = decode(out, channels, "f32le")
                    self.assertLess(abs(len(decoded[0]) - total(lines)), 0.06 * rate,
                                    (len(decoded[0]), total(lines)))
                    for c, samples in enumerate(decoded):
                        db = 10 * math.log10(energy(samples, rate) / reference[c])
                        self.assertLess(abs(db), 0.5, "channel %d off by %.2f dB" % (c, db))

    # ---- What survives ----------------------------------------------------

    def test_a_killed_recorder_leaves_a_file_that_decodes(self):
        for name, least in (("flac", 2.7), ("opus", 2.6)):
            for mic in (False, True):
                with self.subTest(format=name, mic=mic):
                    ending, rate = FORMATS[name]
                    out = self.path(ending, "killed-%d" % mic)
                    r = self.recorder(out, ["--timeout", "60"] + (["--mic"] if mic else []))
                    self.play_tone(440.0, 0.2, 5)
                    r.wait_line(lambda l: l.startswith("First buffer written: "))
                    time.sleep(3)
                    r.proc.send_signal(signal.SIGKILL)
                    r.finish(close_stdin=False)
                    decoded = decode(out, 2 if mic else 1, "f32le")
                    self.assertGreaterEqual(len(decoded[0]) / rate, least - KILL_SLACK)
                    self.assertLess(len(decoded[0]) / rate, 3.5)

    def test_two_runs_on_one_path_keep_both(self):
        for name in ("flac", "opus"):
            with self.subTest(format=name):
                ending, rate = FORMATS[name]
                out = self.path(ending, "shared-" + name)
                first = self.recorder(out, ["--warm"])
                second = self.recorder(out, ["--warm"])
                for r in (first, second):
                    r.wait_line(lambda l: l == "WARM_READY\n")
                    r.send("start\n")
                    r.wait_line(lambda l: l.startswith("First buffer written: "))
                    self.play(self.server.play_level(OUTPUT, OUTPUT, 0.5)).wait(10)
                for r in (first, second):
                    r.send("stop\n")
                    self.assertEqual(r.finish(close_stdin=True), 0, r.lines)
                # The first run's name went to the second: its own file
                # is kept beside it, and says where.
                kept = self.path("-1" + ending, "shared-" + name)
                self.assertIn("Output path now names another file; recording kept as %s\n" % kept,
                              first.lines)
                for r, path in ((first, kept), (second, out)):
                    frames = len(decode(path, 1, "f32le")[0])
                    self.assertLess(abs(frames - total(r.lines)), 0.06 * rate)
                    self.assertGreater(frames, 0.4 * rate)

    def test_a_full_disk_keeps_what_was_recorded(self):
        disk = os.path.join(self.tmp.name, "disk")
        os.mkdir(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs (needs root): " + mounted.stderr.strip())
        try:
            for name, room in (("flac", 64 * 1024), ("opus", 8 * 1024)):
                with self.subTest(format=name):
                    ending, rate = FORMATS[name]
                    out = os.path.join(disk, "full" + ending)
                    filler = os.path.join(disk, "filler")
                    fill(filler, room)
                    r = self.recorder(out, ["--warm"])
                    r.wait_line(lambda l: l == "WARM_READY\n")
                    r.send("start\n")
                    self.play_tone(3100.0, 0.3, 6)
                    r.wait_line(lambda l: l.startswith("Write error: "), 15)
                    time.sleep(0.5)
                    r.send("stop\n")
                    # Some of it was kept: not a failed run.
                    self.assertEqual(r.finish(close_stdin=True), 0, r.lines)
                    errors = [l for l in r.lines if l.startswith("Write error: ")]
                    self.assertIn("cannot write to %s: No space left on device\n" % out,
                                  errors[0])
                    frames = len(decode(out, 1, "f32le")[0])
                    self.assertGreater(frames, 0.2 * rate, r.lines)
                    self.assertLess(frames, total(r.lines))
                    os.unlink(out)
                    os.unlink(filler)
        finally:
            subprocess.run(["umount", disk], timeout=30)


def fill(path, room):
    """A file that leaves about room bytes free on its file system."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)
    os.truncate(path, max(0, os.path.getsize(path) - room))


@unittest.skipUnless(os.path.exists("/usr/bin/pulseaudio"), "pulseaudio is not installed")
class OnPulseAudio(FormatTests, unittest.TestCase):
    SCRIPT = PULSE_SCRIPT
    SINK_ARGS = ["norewinds=1"]


@unittest.skipUnless(PIPEWIRE_SCRIPT, "PipeWire runs in the plain build only")
class OnPipeWire(FormatTests, unittest.TestCase):
    SCRIPT = PIPEWIRE_SCRIPT


if __name__ == "__main__":
    unittest.main()
