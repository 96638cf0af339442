"""A direct recording of a continuous tone from a drifting sink
(drifting_sink.py), on a private PulseAudio server of its own, run in a
thread of its own so that several can wait side by side; and what to judge
it by: its samples, its silences, the losses it reported, and the audio the
sink produced while it recorded."""
import array
import os
import signal
import sys
import threading
import time
import wave

from drifting_sink import DriftingSink
from private_server import PrivateServer
from recorder_process import RecorderProcess, without_thread_leak_reports

FILE_RATE = 44100
BLOCK = 1024 * FILE_RATE / 48000  # one captured block, in file frames
# The tone records near full scale and crosses zero steeply: more than two
# samples in a row this quiet are silence, not a zero crossing.
QUIET = 100


class ToneRecording:
    """With a pause, the recorder is stopped (SIGSTOP) pause_at seconds in
    for pause seconds."""

    def __init__(self, binary, server_script, ppm, seconds, pause_at=None, pause=0):
        self.binary, self.server_script = binary, server_script
        self.ppm, self.seconds, self.pause_at, self.pause = ppm, seconds, pause_at, pause
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        server = sink = recorder = None
        try:
            server = PrivateServer(self.server_script, "marrowfen-drift-")
            sink = DriftingSink(server.env, server.dir, self.ppm)
            sink.play_tone()
            wav = os.path.join(server.dir, "rec.wav")
            recorder = RecorderProcess([self.binary, "--out", wav, "--timeout", str(self.seconds)],
                                       without_thread_leak_reports(server.env))
            recorder.wait_line(lambda l: l == "AudioRecorder capture started.\n")
            # The sink stands still for a moment at either end, so that the
            # recording holds exactly the audio it produced in between.
            time.sleep(0.5)
            sink.drain()
            began = time.monotonic()
            if self.pause_at is not None:
                time.sleep(self.pause_at)
                recorder.proc.send_signal(signal.SIGSTOP)
                time.sleep(self.pause)
                recorder.proc.send_signal(signal.SIGCONT)
            time.sleep(max(0, began + self.seconds - 2.5 - time.monotonic()))
            sink.hold()
            recorder.wait_line(lambda l: l == "Timeout reached. Stopping recording.\n",
                               self.seconds + 30)
            self.status = recorder.finish(close_stdin=False)
            self.lines = recorder.lines
            self.samples = int16_samples(wav)
            self.produced = sink.produced() * FILE_RATE / 48000
        except BaseException as e:  # judged by whoever asks for the result
            self.error = e
        finally:
            if recorder:
                recorder.kill()
            if sink:
                sink.close()
            if server:
                server.stop()

    def result(self):
        self.thread.join(self.seconds + self.pause + 90)
        if self.thread.is_alive():
            raise AssertionError("the recording never ended")
        if self.error:
            raise self.error
        return self

    def silences(self):
        """Stretches of more than two quiet samples after the first block,
        as (start, length)."""
        found, start = [], None
        samples = self.samples
        for i in range(int(BLOCK), len(samples) + 1):
            quiet = i < len(samples) and -QUIET < samples[i] < QUIET
            if quiet and start is None:
                start = i
            elif not quiet and start is not None:
                if i - start > 2:
                    found.append((start, i - start))
                start = None
        return found

    def losses(self):
        """The seconds each "Capture lost" line reported."""
        return [float(l.split()[2][:-1]) for l in self.lines if l.startswith("Capture lost ")]


def int16_samples(path):
    with wave.open(path) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, FILE_RATE)
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        samples.byteswap()
    return samples
