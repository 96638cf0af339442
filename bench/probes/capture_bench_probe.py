#!/usr/bin/env python3
"""Timing and CPU probes run by capture_bench.sh against a private server.

    capture_bench_probe.py RECORDER SCRATCH startup RUNS
    capture_bench_probe.py RECORDER SCRATCH start-to-file RUNS
    capture_bench_probe.py RECORDER SCRATCH clicks CLICKS
    capture_bench_probe.py RECORDER SCRATCH cpu SECONDS PAIRS SERVER_PID[,PID...]
    capture_bench_probe.py RECORDER SCRATCH crash KILLS

Each prints its figures as "key value" lines on stdout (times in ms, CPU in
seconds per minute, counts as they are) and its progress on stderr. The
sound server is the one named by PULSE_SERVER.
"""

import array
import ctypes
import os
import random
import select
import signal
import statistics
import struct
import subprocess
import tempfile
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests", "support"))
from private_server import PIPEWIRE_SCRIPT, PULSE_SCRIPT, PrivateServer  # noqa: E402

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


def spawn(cmd, log=None, **kwargs):
    """Starts cmd; log, a path, takes its stderr."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    if log is not None:
        with open(log, "wb") as f:
            proc = subprocess.Popen(cmd, preexec_fn=die_with_parent, stderr=f, **kwargs)
    else:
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
    alone_recorder = click_pass(recorder, scratch, count, ("recorder",))["recorder"]
    summary("click_alone_recorder", alone_recorder, out)
    alone_parec = click_pass(recorder, scratch, count, ("parec",))["parec"]
    summary("click_alone_parec", alone_parec, out)
    # The targets take every click of both passes: alone is how the recorder
    # usually runs, beside parec the server wakes more often.
    summary("click_all_recorder", both["recorder"] + alone_recorder, out)
    summary("click_all_parec", both["parec"] + alone_parec, out)
    return out


def task_times(pid):
    """Nanoseconds on CPU of each task of pid, by task id.

    /proc/PID/stat counts 10 ms ticks, too coarse for a process that takes a
    millisecond a second; schedstat's first field is the scheduler's own sum.
    """
    times = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/schedstat") as f:
                times[tid] = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # the task ended between the listing and the read
    return times


class CpuWindow:
    """CPU seconds per minute that pids spend between start() and stop()."""

    def __init__(self, pids):
        self.pids = pids

    def start(self):
        self.before = {pid: task_times(pid) for pid in self.pids}
        self.t0 = now()

    def stop(self):
        after = {pid: task_times(pid) for pid in self.pids}
        elapsed = now() - self.t0
        ns, changed = 0, False
        for pid in self.pids:
            before = self.before[pid]
            # A task born in the window counts whole; one that ended is lost,
            # so say so: the figure is then short by its share.
            changed |= not before.keys() <= after[pid].keys()
            ns += sum(t - before.get(tid, 0) for tid, t in after[pid].items())
        return ns / 1e9 * 60 / elapsed, changed


def wait_for_line(path, prefix, proc, limit=10.0):
    """Polls a log file until a line starts with prefix."""
    deadline = now() + limit
    while now() < deadline:
        with open(path, "rb") as f:
            if any(line.startswith(prefix.encode()) for line in f):
                return
        if proc.poll() is not None:
            raise ProbeError(f"recorder exited (status {proc.returncode}) before '{prefix}'")
        time.sleep(0.01)
    raise ProbeError(f"timed out waiting for '{prefix}' in {path}")


def send(proc, line):
    proc.stdin.write(line)
    proc.stdin.flush()


# bench/capture_floor, given by capture_bench.sh; empty when it is not built.
BARE_CLIENT = os.environ.get("MARROWFEN_BARE_CLIENT", "")

# Start-up is left out of every CPU window: the figures are for steady recording.
SETTLE_SECONDS = 0.5


def cpu_case(name, recorder, scratch, seconds):
    """Starts one case and lets it settle; returns (proc, how to end it)."""
    log = os.path.join(scratch, f"cpu-{name}.log")
    out = os.path.join(scratch, f"cpu-{name}.wav")
    limit = str(int(seconds + SETTLE_SECONDS) + 60)
    if name == "parec":
        proc = spawn(PAREC_16K, log, stdout=subprocess.DEVNULL)
        time.sleep(SETTLE_SECONDS)
        return proc, lambda: finish(proc, grace=0)
    if name == "bare":
        proc = spawn([BARE_CLIENT, out], log, stdout=subprocess.DEVNULL)
        time.sleep(SETTLE_SECONDS)

        def end_bare():
            proc.terminate()
            if finish(proc) != 0:
                raise ProbeError(f"the bare client failed; it said:\n{log_tail(name, scratch)}")

        return proc, end_bare
    cmd = {
        "direct": [recorder, "--out", out, "--timeout", limit],
        "warm": [recorder, "--warm", "--out", out, "--timeout", limit],
        "stream": [recorder, "--stream-pcm", "--out", out, "--timeout", limit],
    }[name]
    if os.path.exists(out):
        os.unlink(out)
    # stdin stays open: its end would stop warm and stream mode.
    proc = spawn(cmd, log, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    if name == "warm":
        wait_for_line(log, "WARM_READY", proc)
        send(proc, b"start\n")
    time.sleep(SETTLE_SECONDS)

    def end():
        if name == "direct":
            proc.terminate()  # direct mode takes no commands; TERM stops it
            if finish(proc) != 0:
                raise ProbeError(f"{name}-mode recorder failed; it said:\n{log_tail(name, scratch)}")
        else:
            stop_recorder(proc)
        if name != "stream":
            # 16-bit by now; half the window at least, or it did not record.
            size = os.path.getsize(out)
            if size < 44100 * 2 * seconds / 2:
                raise ProbeError(f"{name}-mode recording holds only {size} bytes")

    return proc, end


def log_tail(name, scratch):
    with open(os.path.join(scratch, f"cpu-{name}.log"), errors="replace") as f:
        return "".join(f.readlines()[-20:])


def cpu_window(name, recorder, scratch, seconds, servers):
    proc, end = cpu_case(name, recorder, scratch, seconds)
    if proc.poll() is not None:
        raise ProbeError(f"{name}: exited early, status {proc.returncode}; "
                         f"it said:\n{log_tail(name, scratch)}")
    client, server = CpuWindow([proc.pid]), CpuWindow(servers)
    client.start()
    server.start()
    time.sleep(seconds)
    client_cpu, client_changed = client.stop()
    server_cpu, server_changed = server.stop()
    if proc.poll() is not None:
        raise ProbeError(f"{name}: exited during the window, status {proc.returncode}; "
                         f"it said:\n{log_tail(name, scratch)}")
    end()
    note = " (tasks ended in the window: figure short)" if client_changed or server_changed else ""
    print(f"  cpu {name}: client {client_cpu:.3f} s/min, server {server_cpu:.3f} s/min{note}",
          file=sys.stderr)
    time.sleep(0.2)
    return client_cpu, server_cpu


def ratio(a, b):
    return a / b if b > 0 else float("inf")


def cpu(recorder, scratch, seconds, pairs, servers):
    """Pairs of windows, one case's and parec's, back to back."""
    start_player(scratch)
    # The player's start-up (its prebuffer, the stream's set-up) is not the
    # tone's steady cost.
    time.sleep(2)
    out = {}
    # What the server spends on the tone alone, for scale.
    baseline = CpuWindow(servers)
    baseline.start()
    time.sleep(seconds)
    out["cpu_baseline_server"], _ = baseline.stop()
    print(f"  cpu baseline: server {out['cpu_baseline_server']:.3f} s/min", file=sys.stderr)

    # The bare client, when built, shows what reading the monitor and writing
    # a file cost on their own: a floor for the file modes.
    cases = ("direct", "warm", "stream") + (("bare",) if BARE_CLIENT else ())
    figures = {case: {"ours": [], "parec": []} for case in cases}
    n = 0
    for _ in range(pairs):
        for case in cases:
            # Alternating which goes first spreads any drift of the machine's
            # load over both sides.
            order = (case, "parec") if n % 2 == 0 else ("parec", case)
            n += 1
            pair = {name: cpu_window(name, recorder, scratch, seconds, servers) for name in order}
            figures[case]["ours"].append(pair[case])
            figures[case]["parec"].append(pair["parec"])
    for case in cases:
        ours, theirs = figures[case]["ours"], figures[case]["parec"]
        for side, i in (("client", 0), ("server", 1)):
            ratios = [ratio(a[i], b[i]) for a, b in zip(ours, theirs)]
            out[f"cpu_{case}_{side}"] = statistics.median(a[i] for a in ours)
            out[f"cpu_{case}_parec_{side}"] = statistics.median(b[i] for b in theirs)
            out[f"cpu_{case}_{side}_ratio"] = statistics.median(ratios)
            print(f"  cpu {case} {side} ratios: " + " ".join(f"{r:.2f}" for r in ratios),
                  file=sys.stderr)
    return out


FLOAT_FRAME_BYTES = 4  # float32 mono
RATE = 44100


def wav_counts(path):
    """The float file's format, its data chunk's stated size, and the bytes after its start."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[:4] not in (b"RIFF", b"RF64") or data[8:12] != b"WAVE":
        raise ProbeError(f"{path} is no WAV file ({len(data)} bytes)")
    pos, fmt, ds64_data = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = pos + 8
        if tag == b"ds64" and size >= 16:
            ds64_data = struct.unpack_from("<Q", data, body + 8)[0]
        elif tag == b"fmt " and size >= 16:
            fmt = struct.unpack_from("<HHIIHH", data, body)
        elif tag == b"data":
            if size == 0xFFFFFFFF and ds64_data is not None:
                size = ds64_data
            return fmt, size, len(data) - body
        pos = body + size + (size & 1)
    raise ProbeError(f"{path} has no data chunk")


def crash(recorder, scratch, kills):
    """SIGKILLs a recording at random moments; compares header and file."""
    start_player(scratch)
    time.sleep(0.5)
    path = os.path.join(scratch, "crash.wav")
    log = os.path.join(scratch, "crash.log")
    uncounted, on_disk, overcounted = [], [], 0
    for run in range(kills):
        if os.path.exists(path):
            os.unlink(path)
        proc = spawn([recorder, "--out", path, "--timeout", "60"], log, stdin=subprocess.PIPE,
                     stdout=subprocess.DEVNULL)
        time.sleep(random.uniform(1.0, 3.0))
        if proc.poll() is not None:
            raise ProbeError(f"recorder exited before the kill, status {proc.returncode}")
        proc.kill()
        finish(proc, grace=3.0)
        if not os.path.exists(path):
            with open(log, errors="replace") as f:
                raise ProbeError(f"run {run}: no file after the kill; the recorder said:\n{f.read()}")
        fmt, stated, present = wav_counts(path)
        if fmt is None or fmt[0] not in (3, 0xFFFE) or fmt[1:3] != (1, RATE) or fmt[5] != 32:
            raise ProbeError(f"run {run}: not float32 mono {RATE} Hz: fmt {fmt}")
        frames, counted = present // FLOAT_FRAME_BYTES, stated // FLOAT_FRAME_BYTES
        overcounted += counted > frames
        uncounted.append((frames - counted) * 1000 / RATE)
        on_disk.append(frames * 1000 / RATE)
        print(f"  kill {run + 1}: {frames} frames on disk, header counts {counted}: "
              f"{uncounted[-1]:.1f} ms uncounted", file=sys.stderr)
    out = {}
    summary("crash_uncounted", uncounted, out)
    out["crash_recorded_min"] = min(on_disk)
    out["crash_overcounted"] = overcounted
    out["crash_kills"] = kills
    return out


def start_private_server(prefix):
    """Starts a private PulseAudio server, or PipeWire with SERVER=pipewire,
    and points this process's clients at it. Returns a scratch directory of
    its own and the server (server.pids() for its CPU, server.stop())."""
    pipewire = os.environ.get("SERVER", "pulseaudio") == "pipewire"
    server = PrivateServer(PIPEWIRE_SCRIPT if pipewire else PULSE_SCRIPT, prefix + "server-",
                           timeout=60)
    os.environ.update(server.env)
    return tempfile.mkdtemp(prefix=prefix), server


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
            servers = [int(pid) for pid in sys.argv[6].split(",")]
            out = cpu(recorder, scratch, float(amount), int(sys.argv[5]), servers)
        elif what == "crash":
            out = crash(recorder, scratch, int(amount))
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
