"""A private sound server for a test or a bench: PulseAudio
(scripts/pulse-server.sh) or PipeWire with pipewire-pulse
(scripts/pipewire-server.sh), each with a null sink, in a scratch directory
of its own. Both scripts take the same commands and write the same files; the
server is stopped with its user or, should that process die, once it is gone.
"""
import array
import math
import os
import struct
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PULSE_SCRIPT = os.path.join(ROOT, "scripts", "pulse-server.sh")
PIPEWIRE_SCRIPT = os.path.join(ROOT, "scripts", "pipewire-server.sh")


def read_server_env(server_dir, base):
    """base with the variables a client needs to reach the server in
    server_dir, read from the `export KEY=value` lines its script wrote."""
    env = dict(base)
    with open(os.path.join(server_dir, "env")) as f:
        for line in f:
            key, _, value = line.strip().removeprefix("export ").partition("=")
            if key:
                env[key] = value
    return env


class PrivateServer:
    def __init__(self, script, prefix="marrowfen-server-", base_env=None, timeout=30, sink_args=()):
        self.script = script
        # Module arguments every sink this server adds is given.
        self.sink_args = list(sink_args)
        self.timeout = timeout
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.run("start", str(os.getpid()))
        self.env = read_server_env(self.dir, os.environ if base_env is None else base_env)

    def run(self, command, *args):
        subprocess.run(["sh", self.script, command, self.dir] + list(args), check=True,
                       stdout=subprocess.DEVNULL, timeout=self.timeout)

    def stop(self):
        subprocess.run(["sh", self.script, "stop", self.dir], timeout=self.timeout)
        shutil.rmtree(self.dir, ignore_errors=True)

    def kill(self):
        self.run("kill")

    def restart(self):
        self.run("restart")

    def pids(self):
        """The server's processes: the daemons of a PipeWire stack, or the
        one PulseAudio server."""
        daemons = os.path.join(self.dir, "daemons.pid")
        with open(daemons if os.path.exists(daemons) else os.path.join(self.dir, "pid")) as f:
            return [int(p) for p in f.read().split()]

    def pactl(self, *args):
        return subprocess.run(["pactl"] + list(args), env=self.env, check=True,
                              timeout=10, capture_output=True, text=True).stdout.strip()

    def add_sink(self, name):
        self.pactl("load-module", "module-null-sink", "sink_name=" + name, "format=float32le",
                   "rate=48000", "channels=2", "sink_properties=device.description=" + name,
                   *self.sink_args)

    def unload_module(self, name, argument=""):
        for line in self.pactl("list", "short", "modules").splitlines():
            fields = line.split("\t") + ["", ""]
            if fields[1] == name and argument in fields[2] + " ":
                self.pactl("unload-module", fields[0])
                return True
        return False

    def unload_sink(self, name):
        if not self.unload_module("module-null-sink", "sink_name=%s " % name):
            raise AssertionError("no module for sink " + name)

    def set_default_sink(self, name):
        self.pactl("set-default-sink", name)
        # PipeWire stores the default asynchronously.
        deadline = time.monotonic() + 5
        while self.pactl("get-default-sink") != name:
            if time.monotonic() > deadline:
                raise AssertionError("the default sink did not become " + name)
            time.sleep(0.01)

    def play_level(self, left, right, seconds, device=None):
        """Plays a constant level into a sink (the default one unless
        named); returns the player."""
        frames = int(48000 * seconds)
        path = os.path.join(self.dir, "level-%g-%g-%g.raw" % (left, right, seconds))
        with open(path, "wb") as f:
            f.write(struct.pack("<ff", left, right) * frames)
        command = ["paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2"]
        if device:
            command.append("--device=" + device)
        return subprocess.Popen(command + [path], env=self.env)

    def play_tones(self, tones, seconds):
        """Plays a sum of sines, (hz, amplitude) each, on both channels,
        faded in and out over 50 ms so that the edges splash no sound of
        their own into the band; returns the player."""
        frames = int(48000 * seconds)
        fade = int(48000 * 0.05)
        x = array.array("f")
        for i in range(frames):
            v = sum(a * math.sin(2 * math.pi * hz * i / 48000.0) for hz, a in tones)
            edge = min(i, frames - 1 - i)
            if edge < fade:
                v *= 0.5 - 0.5 * math.cos(math.pi * edge / fade)
            x.extend((v, v))
        if sys.byteorder != "little":
            x.byteswap()
        path = os.path.join(self.dir, "tones.raw")
        with open(path, "wb") as f:
            x.tofile(f)
        command = ["paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", path]
        return subprocess.Popen(command, env=self.env)
