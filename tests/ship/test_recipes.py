"""The README's recipes that stream into sox and ffmpeg, run as written (the
recorder found on PATH, a script's sleep shortened) against a private
PulseAudio server. The file each reader writes must hold exactly the audio
the recorder says it streamed: a wrong rate, width or channel count in a
recipe shows up as a wrong duration."""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from private_server import PrivateServer  # noqa: E402
from recorder_process import RecorderProcess  # noqa: E402

BIN = os.environ["MARROWFEN_BIN"]
SERVER = os.environ["MARROWFEN_PULSE_SERVER_SCRIPT"]
README = os.environ["MARROWFEN_README"]


def stream_recipes():
    """Each command of the Recipes section that streams PCM, as one line."""
    with open(README, encoding="utf-8") as f:
        section = f.read().split("\n## Recipes\n", 1)[1].split("\n## ", 1)[0]
    commands = []
    for block in re.findall(r"```sh\n(.*?)```", section, re.DOTALL):
        for command in re.split(r"\n\s*\n", block.strip()):
            if "--stream-pcm" in command:
                commands.append(" ".join(command.split()))
    return commands


def duration(path):
    """Seconds of audio in path, as the tool that wrote it reads it."""
    if path.endswith(".flac"):
        command = ["soxi", "-D", path]
    else:
        command = ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                   "default=noprint_wrappers=1:nokey=1", path]
    result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return float(result.stdout)


class Recipes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PrivateServer(SERVER, "marrowfen-recipes-")
        cls.dir = cls.server.dir
        cls.env = cls.server.env
        cls.env["PATH"] = os.path.dirname(os.path.abspath(BIN)) + os.pathsep + cls.env["PATH"]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_the_readme_has_the_sox_and_ffmpeg_recipes(self):
        recipes = stream_recipes()
        self.assertTrue(any("| sox " in r for r in recipes), recipes)
        self.assertTrue(any("| ffmpeg " in r for r in recipes), recipes)

    def test_stream_recipes_write_what_was_streamed(self):
        for recipe in stream_recipes():
            with self.subTest(recipe), tempfile.TemporaryDirectory(dir=self.dir) as work:
                output = re.search(r"(\S+\.(?:flac|ogg|wav))$", recipe).group(1)
                scripted_stop = "echo stop" in recipe
                command = re.sub(r"\bsleep \d+", "sleep 2", recipe)
                # Its own session: whatever happens, nothing of the pipeline outlives the test.
                run = RecorderProcess(
                    ["setsid", "bash", "-c", "cd %s && %s" % (shlex.quote(work), command)], self.env)
                try:
                    if not scripted_stop:
                        run.wait_line(lambda l: l.startswith("Stream: first PCM chunk"), 20)
                        time.sleep(1)
                        run.send("stop\n")
                    status = run.finish(close_stdin=True, limit=30)
                finally:
                    try:
                        os.killpg(run.proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    run.kill()
                lines = "".join(run.lines)
                self.assertEqual(status, 0, lines)
                frames = re.search(r"^Recording stopped\. Total frames: (\d+)$", lines, re.M)
                self.assertIsNotNone(frames, lines)
                # Long enough that a wrong rate cannot hide in the padding.
                self.assertGreater(int(frames.group(1)), 8000)
                # Within a codec's block of padding.
                self.assertAlmostEqual(duration(os.path.join(work, output)),
                                       int(frames.group(1)) / 16000, delta=0.05)


if __name__ == "__main__":
    unittest.main()
