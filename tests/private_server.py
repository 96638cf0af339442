"""A private PulseAudio server with a null sink for a test (scripts/
pulse-server.sh), stopped with the test or, should the test die, once its
process is gone."""
import os
import shutil
import subprocess
import tempfile


class PrivateServer:
    def __init__(self, script, prefix="marrowfen-server-"):
        self.script = script
        self.dir = tempfile.mkdtemp(prefix=prefix)
        subprocess.run(["sh", script, "start", self.dir, str(os.getpid())], check=True,
                       stdout=subprocess.DEVNULL, timeout=20)
        # The environment a client needs to reach it.
        self.env = dict(os.environ)
        with open(os.path.join(self.dir, "env")) as f:
            for line in f:
                key, _, value = line.strip().removeprefix("export ").partition("=")
                self.env[key] = value

    def stop(self):
        subprocess.run(["sh", self.script, "stop", self.dir], timeout=20)
        shutil.rmtree(self.dir, ignore_errors=True)
