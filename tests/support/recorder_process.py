"""A recorder process under test: its stderr lines and stdout bytes are
collected by reader threads, so reading never races the process's exit, and
every wait has a limit. It also notes when, on the test's own clock, it
was spawned, each line was seen and the exit was seen: the recording lies
within that run, so its length can be judged against it."""
import subprocess
import threading
import time


class RecorderProcess:
    def __init__(self, command, env, stdin=subprocess.PIPE, pass_fds=()):
        self.spawned = time.monotonic()
        self.exited = None
        self.proc = subprocess.Popen(command, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, pass_fds=pass_fds)
        self.lines = []
        self.seen = []  # when each of lines came, parallel to it
        self.out = bytearray()
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read_err, daemon=True),
                        threading.Thread(target=self._read_out, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_err(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace"))
                self.seen.append(time.monotonic())
                self.cond.notify_all()

    def _read_out(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self.cond:
                self.out += chunk
                self.cond.notify_all()

    def wait_line(self, predicate, limit=10):
        """Waits until some stderr line satisfies predicate."""
        with self.cond:
            if not self.cond.wait_for(lambda: any(predicate(l) for l in self.lines), limit):
                self.kill()
                raise AssertionError("the line never came; got %r" % self.lines)

    def seen_at(self, predicate):
        """When the first line satisfying predicate was seen."""
        with self.cond:
            return next(t for l, t in zip(self.lines, self.seen) if predicate(l))

    def send(self, text):
        self.proc.stdin.write(text if isinstance(text, bytes) else text.encode())
        self.proc.stdin.flush()

    def finish(self, stdin_data=None, close_stdin=None, limit=20):
        """Writes stdin_data if given, closes stdin when asked (by default
        when data was given), waits for the exit and returns the status."""
        if self.proc.stdin:
            try:
                if stdin_data is not None:
                    self.proc.stdin.write(stdin_data)
                if close_stdin or (close_stdin is None and stdin_data is not None):
                    self.proc.stdin.close()
            except BrokenPipeError:
                pass
        try:
            self.proc.wait(timeout=limit)
            self.exited = time.monotonic()
        finally:
            self.kill()
        for reader in self.readers:
            reader.join(5)
        self.close()
        return self.proc.returncode

    def close(self):
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if pipe:
                try:
                    pipe.close()
                except OSError:
                    pass

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def without_thread_leak_reports(env):
    """The recorder ends with _exit while threads that serve it to the end
    (stdin reader, capture threads) are still there: by design, not a leak."""
    env = dict(env)
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " report_thread_leaks=0").strip()
    return env


def whole_blocks(frames, out_rate, in_frames=1024, in_rate=48000):
    """Whether frames is what some number n of whole captured blocks gives on
    one continuous time base: ceil((in_frames * n - 1) * out_rate / in_rate),
    in exact arithmetic."""
    n = frames * in_rate // (in_frames * out_rate)
    return any(-(-((in_frames * k - 1) * out_rate) // in_rate) == frames
               for k in range(max(1, n - 1), n + 3))
