#!/usr/bin/env python3
"""Timing and CPU probes run by capture_bench.sh against a private server.

    capture_bench_probe.py RECORDER SCRATCH startup RUNS
    capture_bench_probe.py RECORDER SCRATCH start-to-file RUNS
    capture_bench_probe.py RECORDER SCRATCH clicks CLICKS
    capture_bench_probe.py RECORDER SCRATCH cpu SECONDS ROUNDS SERVER_PID

Each prints its figures as "key value" lines on stdout (times in ms, CPU in
seconds per minute) and its progress on stderr. The sound server is the one
named by PULSE_SERVER.
"""

import array
import ctypes
import os
import random
import select
import signal
import statistics
import subprocess
import sys
import time

MONITOR = "marrowfen_null.monitor"
SINK = "marrowfen_null"
PAREC = ["parec", f"--device={MONITOR}", "--raw", "--format=float32le",
         "--rate=48000", "--channels=2", "--latency-msec=20"]
PAREC_16K = ["parec", f"--device={MONITOR}", "--raw", "--format=s16le",
             "--rate=16000", "--channels=1", "--latency-msec=20"]
# Native sink format, so the server does no conversion for the players.
PLAYBACK = ["pacat", "--playback", f"--device={SINK}", "--raw", "--format=float32le",
            "--rate=48000", "--channels=2"]
# Clicks want a short queue; the tone takes the server's default, as a media
# player would: a 10 ms queue alone costs the server ~4 s of CPU a minute.
CLICK_PLAYBACK = PLAYBACK + ["--latency-msec=10"]
TONE = ["sox", "-q", "-n", "-t", "raw", "-r", "48000", "-c", "2", "-e", "floating-point",
        "-b", "32", "-", "synth", "3600", "sine", "480", "vol", "0.1"]

CLICK_LEVEL = 0.1
# Half the click's level, in each reader's units: the recorder's gain is x5.
RECORDER_THRESHOLD = int(CLICK_LEVEL * 5 * 32767 / 2)
PAREC_THRESHOLD = CLICK_LEVEL / 2

LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
PARENT = os.getpid()
children = []


class ProbeError(Exception):
    pass


def die_with_parent():
    # A probe killed outright must not leave capturers running.
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != PARENT:
        os._exit(1)


def spawn(cmd, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    proc = subprocess.Popen(cmd, preexec_fn=die_with_parent, **kwargs)
    children.append(proc)
    return proc


def finish(proc, grace=10.0):
    """Waits for proc to leave by itself, then terminates, then kills it."""
    for sig, wait in ((None, grace), (signal.SIGTERM, 3.0), (signal.SIGKILL, 3.0)):
        if sig is not None and proc.poll() is None:
            proc.send_signal(sig)
        try:
            proc.wait(wait)
            break
        except subprocess.TimeoutExpired:
            continue
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream is not None:
            try:
                stream.close()
            except OSError:
                pass
    if proc in children:
        children.remove(proc)
    return proc.returncode


def stop_recorder(proc):
    try:
        proc.stdin.write(b"stop\n")
        proc.stdin.flush()
    except (BrokenPipeError, ValueError):
        pass
    code = finish(proc)
    if code != 0:
        raise ProbeError(f"recorder exited with status {code}")


def cleanup():
    for proc in reversed(list(children)):
        if proc.poll() is None:
            proc.terminate()
    for proc in reversed(list(children)):
        finish(proc, grace=3.0)


def now():
    return time.monotonic()


class Lines:
    """Collects the lines of a text pipe with the time each was read."""

    def __init__(self, name, pipe):
        self.name, self.fd = name, pipe.fileno()
        os.set_blocking(self.fd, False)
        self.partial, self.lines = b"", []

    def feed(self, chunk, t):
        *done, self.partial = (self.partial + chunk).split(b"\n")
        self.lines += [(line.decode(errors="replace"), t) for line in done]

    def find(self, prefix):
        return next((t for line, t in self.lines if line.startswith(prefix)), None)

    def text(self):
        return "\n".join(line for line, _ in self.lines)


class Samples:
    """Times the first read of a stream, and the first read holding a click."""

    def __init__(self, name, pipe, code, threshold):
        self.name, self.fd = name, pipe.fileno()
        os.set_blocking(self.fd, False)
        self.code, self.threshold = code, threshold
        self.size = array.array(code).itemsize
        self.rest = b""
        self.first = None
        self.armed, self.hit = False, None

    def arm(self):
        self.armed, self.hit = True, None

    def feed(self, chunk, t):
        if self.first is None:
            self.first = t
        if not self.armed:
            self.rest = b""  # chunks keep whole frames, so alignment holds
            return
        buf = self.rest + chunk
        whole = len(buf) - len(buf) % self.size
        self.rest = buf[whole:]
        samples = array.array(self.code)
        samples.frombytes(buf[:whole])
        if samples and max(max(samples), -min(samples)) >= self.threshold:
            self.hit, self.armed = t, False


def pump(readers, deadline, until=None, what="data"):
    """Reads every reader until until() holds; without until, until deadline."""
    by_fd = {r.fd: r for r in readers}
    poller = select.poll()
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    while until is None or not until():
        left = deadline - now()
        if left <= 0:
            if until is None:
                return
            raise ProbeError(f"timed out waiting for {what}")
        for fd, _ in poller.poll(left * 1000):
            try:
                chunk = os.read(fd, 1 << 16)
            except BlockingIOError:
                continue
            t = now()
            if not chunk:
                raise ProbeError(f"{by_fd[fd].name} closed its output")
            by_fd[fd].feed(chunk, t)


def recorder_cmd(recorder, scratch, *mode):
    return [recorder, "--out", os.path.join(scratch, "probe.wav"), "--timeout", "600", *mode]


def start_player(scratch):
    """A continuous 480 Hz tone at level 0.1 into the sink."""
    tone = spawn(TONE, stdout=subprocess.PIPE)
    player = spawn(PLAYBACK, stdin=tone.stdout,
                   stderr=open(os.path.join(scratch, "player.log"), "ab"))
    tone.stdout.close()
    return tone, player


def summary(key, values, out):
    values = sorted(values)
    out[f"{key}_med"] = statistics.median(values)
    out[f"{key}_min"] = values[0]
    out[f"{key}_max"] = values[-1]
    print(f"  {key}: " + " ".join(f"{v:.1f}" for v in values) + " ms", file=sys.stderr)


def time_warm_ready(recorder, scratch):
    t0 = now()
    proc = spawn(recorder_cmd(recorder, scratch, "--warm"), stdin=subprocess.PIPE,
                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = Lines("recorder stderr", proc.stderr)
    try:
        pump([err], t0 + 10, lambda: err.find("WARM_READY") is not None, "WARM_READY")
    except ProbeError as e:
        raise ProbeError(f"{e}; recorder said:\n{err.text()}") from None
    stop_recorder(proc)
    first_line = err.find("Audio Recorder starting")
    return (err.find("WARM_READY") - t0) * 1000, (first_line - t0) * 1000


def time_first_data(cmd, stdin=subprocess.DEVNULL):
    t0 = now()
    proc = spawn(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    data = Samples(cmd[0], proc.stdout, "b", 1)
    pump([data], t0 + 10, lambda: data.first is not None, f"{cmd[0]}'s first data")
    return proc, (data.first - t0) * 1000


def startup(recorder, scratch, runs):
    results = {"warm": [], "first_line": [], "parec": [], "stream": []}

    def warm():
        ready, first_line = time_warm_ready(recorder, scratch)
        results["warm"].append(ready)
        results["first_line"].append(first_line)

    def parec():
        proc, ms = time_first_data(PAREC)
        finish(proc, grace=0)
        results["parec"].append(ms)

    def stream():
        proc, ms = time_first_data(recorder_cmd(recorder, scratch, "--stream-pcm"),
                                   stdin=subprocess.PIPE)
        stop_recorder(proc)
        results["stream"].append(ms)

    order = [warm, parec, stream]
    for run in range(runs):
        # Rotating the order spreads any warming of caches over all three.
        for probe in order[run % 3:] + order[:run % 3]:
            probe()
            time.sleep(0.2)
    out = {}
    summary("warm_ready", results["warm"], out)
    # How much of it is process start-up, before main's first line.
    summary("first_line", results["first_line"], out)
    summary("parec_first", results["parec"], out)
    summary("stream_first", results["stream"], out)
    return out


def start_to_file(recorder, scratch, runs):
    start_player(scratch)
    time.sleep(0.5)
    opened, written = [], []
    for _ in range(runs):
        proc = spawn(recorder_cmd(recorder, scratch, "--warm"), stdin=subprocess.PIPE,
                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = Lines("recorder stderr", proc.stderr)
        try:
            pump([err], now() + 10, lambda: err.find("WARM_READY") is not None, "WARM_READY")
            # Let blocks flow before starting, as a warm recorder would.
            pump([err], now() + 0.3)
            proc.stdin.write(b"start\n")
            proc.stdin.flush()
            t0 = now()
            pump([err], t0 + 10, lambda: err.find("First buffer written:") is not None,
                 "the first block")
        except ProbeError as e:
            raise ProbeError(f"{e}; recorder said:\n{err.text()}") from None
        opened.append((err.find("Output file opened: ") - t0) * 1000)
        written.append((err.find("First buffer written:") - t0) * 1000)
        stop_recorder(proc)
        time.sleep(0.2)
    out = {}
    summary("start_opened", opened, out)
    summary("start_written", written, out)
    return out


def click_pass(recorder, scratch, clicks, which):
    """Plays clicks into the sink; returns each reader's delay per click."""
    player = spawn(CLICK_PLAYBACK, stdin=subprocess.PIPE,
                   stderr=open(os.path.join(scratch, "player.log"), "ab"))
    readers, recorder_proc = [], None
    log = open(os.path.join(scratch, "clicks.log"), "ab")
    if "recorder" in which:
        recorder_proc = spawn(recorder_cmd(recorder, scratch, "--stream-pcm"),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        readers.append(Samples("recorder", recorder_proc.stdout, "h", RECORDER_THRESHOLD))
    if "parec" in which:
        parec = spawn(PAREC, stdout=subprocess.PIPE, stderr=log)
        readers.append(Samples("parec", parec.stdout, "f", PAREC_THRESHOLD))
    pump(readers, now() + 10, lambda: all(r.first is not None for r in readers),
         "the readers' first data")

    frame = array.array("f", [CLICK_LEVEL, CLICK_LEVEL]).tobytes()
    silence = bytes(len(frame))
    # 10 ms of click, then enough silence to fill the player's prebuffer at once.
    click = frame * 480 + silence * 2400
    delays = {r.name: [] for r in readers}
    for _ in range(clicks):
        # A random gap lets the last click pass and moves the next one
        # against the block boundaries.
        pump(readers, now() + random.uniform(0.3, 0.5))
        for r in readers:
            r.arm()
        player.stdin.write(click)
        player.stdin.flush()
        t0 = now()
        pump(readers, t0 + 3, lambda: all(r.hit is not None for r in readers), "a click")
        for r in readers:
            delays[r.name].append((r.hit - t0) * 1000)
    if recorder_proc is not None:
        stop_recorder(recorder_proc)
    for proc in list(children):
        if proc is not player:
            finish(proc, grace=0)
    player.stdin.close()
    finish(player, grace=0)
    return delays


def clicks(recorder, scratch, count):
    out = {}
    both = click_pass(recorder, scratch, count, ("recorder", "parec"))
    diffs = [a - b for a, b in zip(both["recorder"], both["parec"])]
    summary("click_diff", diffs, out)
    summary("click_both_recorder", both["recorder"], out)
    summary("click_both_parec", both["parec"], out)
    alone = click_pass(recorder, scratch, count, ("recorder",))
    summary("click_alone_recorder", alone["recorder"], out)
    alone = click_pass(recorder, scratch, count, ("parec",))
    summary("click_alone_parec", alone["parec"], out)
    return out


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, all threads


def cpu(recorder, scratch, seconds, rounds, server):
    """CPU per minute of each case, summed over interleaved rounds."""
    tick = os.sysconf("SC_CLK_TCK")
    start_player(scratch)
    direct_out = os.path.join(scratch, "direct.wav")
    cases = [
        ("baseline", None),
        ("parec", PAREC_16K),
        ("stream", recorder_cmd(recorder, scratch, "--stream-pcm")),
        ("direct", [recorder, "--out", direct_out, "--timeout", str(int(seconds) + 60)]),
    ]
    totals = {name: [0, 0, 0.0] for name, _ in cases}  # client ticks, server ticks, s
    for _ in range(rounds):
        for name, cmd in cases:
            proc = None
            if cmd is not None:
                proc = spawn(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(scratch, f"cpu-{name}.log"), "wb"))
            # Start-up is left out: the figure is for steady recording.
            time.sleep(2)
            if proc is not None and proc.poll() is not None:
                raise ProbeError(f"{name}: {cmd[0]} exited early, status {proc.returncode}")
            c0, s0, t0 = cpu_ticks(proc.pid) if proc else 0, cpu_ticks(server), now()
            time.sleep(seconds)
            c1, s1, t1 = cpu_ticks(proc.pid) if proc else 0, cpu_ticks(server), now()
            total = totals[name]
            total[0] += c1 - c0
            total[1] += s1 - s0
            total[2] += t1 - t0
            print(f"  cpu {name}: client {(c1 - c0) / tick:.2f} s, "
                  f"server {(s1 - s0) / tick:.2f} s in {t1 - t0:.1f} s", file=sys.stderr)
            if name == "direct":
                proc.terminate()  # direct mode takes no commands; TERM stops it
                if finish(proc) != 0:
                    raise ProbeError("direct-mode recorder failed")
                size = os.path.getsize(direct_out)
                if size < 44100 * 2 * seconds / 2:
                    raise ProbeError(f"direct-mode recording holds only {size} bytes")
            elif name == "stream":
                stop_recorder(proc)
            elif proc is not None:
                finish(proc, grace=0)
            time.sleep(0.5)
    out = {}
    for name, (client, srv, elapsed) in totals.items():
        out[f"cpu_{name}_client"] = client / tick * 60 / elapsed
        out[f"cpu_{name}_server"] = srv / tick * 60 / elapsed
    return out


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    recorder, scratch, what, amount = sys.argv[1:5]
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda signum, _: sys.exit(128 + signum))
    try:
        if what == "startup":
            out = startup(recorder, scratch, int(amount))
        elif what == "start-to-file":
            out = start_to_file(recorder, scratch, int(amount))
        elif what == "clicks":
            out = clicks(recorder, scratch, int(amount))
        elif what == "cpu":
            out = cpu(recorder, scratch, float(amount), int(sys.argv[5]), int(sys.argv[6]))
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except ProbeError as e:
        print(f"capture_bench_probe {what}: {e}", file=sys.stderr)
        return 1
    finally:
        cleanup()
    for key, value in out.items():
        print(f"{key} {value:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
