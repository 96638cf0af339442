"""A sink whose clock runs off the system clock, on a private PulseAudio
server: a pipe sink (48 kHz float stereo) whose FIFO a reader process drains
at 48000 * (1 + ppm / 1e6) frames a second, so the sink renders at that rate.
The server plays a continuous tone into it."""
import fcntl
import os
import struct
import subprocess
import sys
import termios
import threading

RATE = 48000
FRAME_BYTES = 8  # float32 stereo


# The reader, a process of its own so that the test's other threads never
# hold it up (a late reader is a sink that stalls), at a higher priority where
# allowed. It reads until a line on stdin, then prints how many bytes it read.
READER = """
import os, sys, threading, time
try:
    os.nice(-10)
except OSError:
    pass
fd, rate = int(sys.argv[1]), float(sys.argv[2])
holding = threading.Event()
threading.Thread(target=lambda: (sys.stdin.readline(), holding.set()), daemon=True).start()
began, drained = time.monotonic(), 0
while not holding.is_set():
    due = int((time.monotonic() - began) * rate) * %d - drained
    while due > 0:
        try:
            data = os.read(fd, min(due, 1 << 16))
        except BlockingIOError:
            break
        if not data:
            break
        drained += len(data)
        due -= len(data)
    time.sleep(0.005)
print(drained, flush=True)
""" % FRAME_BYTES


class DriftingSink:
    """The sink stands still (its pipe full, nobody reading) until drain()
    and again after hold(). What it rendered in between is counted exactly
    (what was read, and what waits in the pipe), whatever the timing of the
    process that asks: a recorder of its monitor gets just that."""

    def __init__(self, server_env, directory, ppm, name="drifting"):
        self.env = server_env
        self.ppm = ppm
        self.name = name
        self.fifo = os.path.join(directory, name + ".fifo")
        os.mkfifo(self.fifo)
        # Opened before the sink so that the sink never finds it without a
        # reader; this process only looks at how much waits in it.
        self.fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        self._pactl("load-module", "module-pipe-sink", "sink_name=" + name, "file=" + self.fifo,
                    "format=float32le", "rate=%d" % RATE, "channels=2",
                    "sink_properties=device.description=" + name)
        self._pactl("set-default-sink", name)
        self.drained = 0  # bytes
        self.waiting = []  # bytes in the pipe at drain() and at hold()
        self.reader = None

    def _pactl(self, *args):
        subprocess.run(["pactl"] + list(args), env=self.env, check=True, timeout=10,
                       stdout=subprocess.DEVNULL)

    def _in_pipe(self):
        return struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0" * 4))[0]

    def drain(self):
        self.waiting.append(self._in_pipe())
        self.reader = subprocess.Popen(
            [sys.executable, "-c", READER, str(self.fd), str(RATE * (1 + self.ppm / 1e6))],
            pass_fds=(self.fd,), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def hold(self):
        out, _ = self.reader.communicate("hold\n", timeout=10)
        self.drained = int(out)
        self.waiting.append(self._in_pipe())

    def produced(self):
        """Frames the sink rendered from drain() to hold()."""
        return (self.drained + self.waiting[1] - self.waiting[0]) // FRAME_BYTES

    def play_tone(self, hz=1000):
        """A tone from the server itself: a client's player could fall
        behind and leave holes in it."""
        self._pactl("load-module", "module-sine", "sink=" + self.name, "frequency=%d" % hz)

    def close(self):
        if self.reader and self.reader.poll() is None:
            self.reader.kill()
            self.reader.wait()
        os.close(self.fd)
