"""A microphone whose clock runs off the system clock, on a private PulseAudio
server: a pipe source (48 kHz float stereo) that a writer process fills at
48000 * (1 + ppm / 1e6) frames a second, so the source captures at that rate.

The writer sends silence from the start, as a microphone does, and once told
"go" a click of its own every period seconds of wall time. The output's clicks
are played into the null sink at the same period from the same moment, so the
clicks of the two sources stand apart by one constant, the same for the whole
run: the player's start-up (tens of ms), and the sink's latency where the
recorder counts it. Both sample streams are exact (the output's clicks 2 s
apart to the sample, the microphone's (1 + ppm) * 2 s apart), so a recorder
that keeps the two on one timeline keeps the offset between them as it was
at the first click.

PipeWire has no such source: its pipe source runs on the graph's clock
whatever the writer's pace, and it resamples every follower to one driver,
so its clients never see two clocks."""
import array
import os
import struct
import subprocess
import sys
import threading
import time
import wave

from private_server import PrivateServer
from recorder_process import RecorderProcess, without_thread_leak_reports

RATE = 48000
FILE_RATE = 44100
CLICK_FRAMES = 480  # 10 ms
OUTPUT_LEVEL, MIC_LEVEL = 0.5, 0.25  # at unity gain 16383 and 8191

# A process of its own at a higher priority where allowed, so that the
# test's threads never hold it up (a late writer is a microphone that
# stalls). Clicks start `first` seconds after the "go" line; any other line
# ends it.
WRITER = """
import ctypes, os, signal, struct, sys, threading, time
ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: not left behind
try:
    os.nice(-10)
except OSError:
    pass
fd, rate, level = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
period, first, click = float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
frame = struct.pack("<ff", level, level)
began = time.monotonic()
go, done = [None], threading.Event()

def commands():
    for line in sys.stdin:
        if line.strip() != "go":
            break
        go[0] = time.monotonic() - began
    done.set()

threading.Thread(target=commands, daemon=True).start()
written = 0
while not done.is_set():
    due = int((time.monotonic() - began) * rate)
    if due > written:
        chunk = bytearray(8 * (due - written))
        if go[0] is not None:
            # The clicks that overlap [written, due), in this source's frames.
            k = max(0, int(((written / rate) - go[0] - first) / period) - 1)
            while True:
                start = round((go[0] + first + k * period) * rate)
                if start >= due:
                    break
                lo, hi = max(start, written), min(start + click, due)
                if lo < hi:
                    chunk[8 * (lo - written):8 * (hi - written)] = frame * (hi - lo)
                k += 1
        os.write(fd, chunk)
        written = due
    time.sleep(0.002)
"""


class DriftingMic:
    def __init__(self, server_env, directory, ppm, period, first, name="drifting_mic",
                 description="DriftingMic"):
        self.env = server_env
        self.name, self.description = name, description
        # The module makes the FIFO itself, and refuses one that exists.
        fifo = os.path.join(directory, name + ".fifo")
        self._pactl("load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo,
                    "format=float32le", "rate=%d" % RATE, "channels=2",
                    "source_properties=device.description=" + description)
        self._pactl("set-default-source", name)
        # The server holds it open for reading, so this does not block.
        self.fd = os.open(fifo, os.O_WRONLY)
        self.writer = subprocess.Popen(
            [sys.executable, "-c", WRITER, str(self.fd), str(RATE * (1 + ppm / 1e6)),
             str(MIC_LEVEL), str(period), str(first), str(CLICK_FRAMES)],
            pass_fds=(self.fd,), stdin=subprocess.PIPE, text=True)

    def _pactl(self, *args):
        subprocess.run(["pactl"] + list(args), env=self.env, check=True, timeout=10,
                       stdout=subprocess.DEVNULL)

    def go(self):
        self.writer.stdin.write("go\n")
        self.writer.stdin.flush()

    def close(self):
        if self.writer.poll() is None:
            try:
                self.writer.stdin.write("stop\n")
                self.writer.stdin.close()
                self.writer.wait(5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                pass
        if self.writer.poll() is None:
            self.writer.kill()
            self.writer.wait()
        os.close(self.fd)


# The output's clicks, written to the player as fast as it takes them: its
# queue stays full, so the null sink renders them on the system clock however
# long the run (a file of them would be 230 MB for ten minutes).
FEEDER = """
import ctypes, signal, struct, sys
ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: not left behind
seconds, period, first, level, click = (float(a) for a in sys.argv[1:6])
frames, click = int(seconds * %d), int(click)
starts = []
t = first
while int(t * %d) + click <= frames:
    starts.append(int(t * %d))
    t += period
frame = struct.pack("<ff", level, level)
out, step, k = sys.stdout.buffer, 4800, 0
for at in range(0, frames, step):
    end = min(at + step, frames)
    chunk = bytearray(8 * (end - at))
    while k < len(starts) and starts[k] < end:
        lo, hi = max(starts[k], at), min(starts[k] + click, end)
        chunk[8 * (lo - at):8 * (hi - at)] = frame * (hi - lo)
        if starts[k] + click > end:
            break
        k += 1
    out.write(chunk)
out.flush()
""" % (RATE, RATE, RATE)


def play_clicks(env, seconds, period, first):
    """Starts the output's clicks into the default sink; returns the feeder
    and the player."""
    feeder = subprocess.Popen([sys.executable, "-c", FEEDER, str(seconds), str(period),
                               str(first), str(OUTPUT_LEVEL), str(CLICK_FRAMES)],
                              stdout=subprocess.PIPE)
    player = subprocess.Popen(["pacat", "--playback", "--raw", "--format=float32le",
                               "--rate=%d" % RATE, "--channels=2"], env=env,
                              stdin=feeder.stdout)
    feeder.stdout.close()
    return feeder, player


def stereo_int16(path):
    """The two channels of a 16-bit 44.1 kHz WAV file."""
    with wave.open(path) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, FILE_RATE), \
            (w.getnchannels(), w.getsampwidth(), w.getframerate())
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        samples.byteswap()
    return samples[0::2], samples[1::2]


def onsets(samples, threshold, gap):
    """Where the signal first reaches threshold after at least gap samples below it."""
    found, quiet = [], gap
    for i, v in enumerate(samples):
        if abs(v) >= threshold:
            if quiet >= gap:
                found.append(i)
            quiet = 0
        else:
            quiet += 1
    return found


def paired_offsets(first, second, rate, within):
    """For each onset of first, the nearest of second within `within`
    samples, as (time of first in s, second - first in ms); None where none
    is that near."""
    pairs = []
    for a in first:
        near = min(second, key=lambda b: abs(b - a), default=None)
        ok = near is not None and abs(near - a) <= within
        pairs.append((a / rate, (near - a) * 1000 / rate if ok else None))
    return pairs


class MicDriftRecording:
    """A direct recording with --mic of clicks in the output and in a
    drifting microphone, on a private PulseAudio server of its own, run in a
    thread of its own so that several can wait side by side."""

    def __init__(self, binary, server_script, ppm, seconds, period=2.0):
        self.binary, self.server_script = binary, server_script
        self.ppm, self.seconds, self.period = ppm, seconds, period
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        server = mic = recorder = None
        players = []
        first = 0.3
        try:
            server = PrivateServer(self.server_script, "marrowfen-micdrift-")
            mic = DriftingMic(server.env, server.dir, self.ppm, self.period, first)
            wav = os.path.join(server.dir, "rec.wav")
            recorder = RecorderProcess(
                [self.binary, "--mic", "--gain", "1", "--out", wav, "--timeout",
                 str(self.seconds)], without_thread_leak_reports(server.env))
            recorder.wait_line(lambda l: l == "AudioRecorder capture started.\n")
            players = play_clicks(server.env, self.seconds - 1, self.period, first)
            mic.go()
            recorder.wait_line(lambda l: l == "Timeout reached. Stopping recording.\n",
                               self.seconds + 30)
            self.status = recorder.finish(close_stdin=False)
            self.recorder = recorder
            self.lines = recorder.lines
            output, microphone = stereo_int16(wav)
            self.frames = len(output)
            gap = int(0.5 * self.period * FILE_RATE)
            self.output_clicks = onsets(output, 16383 // 2, gap)
            self.mic_clicks = onsets(microphone, 8191 // 2, gap)
            self.pairs = paired_offsets(self.output_clicks, self.mic_clicks, FILE_RATE,
                                        int(0.25 * self.period * FILE_RATE))
        except BaseException as e:  # judged by whoever asks for the result
            self.error = e
        finally:
            if recorder:
                recorder.kill()
            for p in players:
                if p.poll() is None:
                    p.kill()
                p.wait()
            if mic:
                mic.close()
            if server:
                server.stop()

    def result(self):
        self.thread.join(self.seconds + 90)
        if self.thread.is_alive():
            raise AssertionError("the recording never ended")
        if self.error:
            raise self.error
        return self

    def offsets(self):
        """Microphone click minus output click, in ms, for each output click."""
        return [ms for _, ms in self.pairs]
