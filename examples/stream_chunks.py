#!/usr/bin/env python3
"""A live-transcription feeder: cuts the recorder's PCM stream into 1-second
chunks, the unit a speech recognizer is fed with.

    stream_chunks.py DIR [CHUNKS]

Spawns the recorder with --stream-pcm, writes CHUNKS (default 3) whole
seconds of audio as DIR/chunk-0001.wav, ... (16 kHz mono 16-bit; hand each to
the recognizer as it appears), then stops the recorder and checks that every
byte it streamed reached a chunk. Exits 0 when all went well.

The recorder is taken from $MARROWFEN_AUDIO, or "marrowfen-audio" on PATH.
"""
import os
import subprocess
import sys
import threading
import wave

RECORDER = os.environ.get("MARROWFEN_AUDIO", "marrowfen-audio")
RATE = 16000  # the stream is always 16 kHz mono signed 16-bit little-endian
CHUNK_BYTES = RATE * 2  # one second


def fail(message):
    print("stream_chunks: " + message, file=sys.stderr)
    sys.exit(1)


def write_chunk(directory, number, pcm):
    path = os.path.join(directory, "chunk-%04d.wav" % number)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm)
    return path


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: stream_chunks.py DIR [CHUNKS]")
    directory = sys.argv[1]
    wanted = int(sys.argv[2]) if len(sys.argv) == 3 else 3
    os.makedirs(directory, exist_ok=True)

    # stdin stays open: its end stops the stream (so a feeder that dies
    # stops the recorder too). The time limit ends a stream nobody stops.
    proc = subprocess.Popen([RECORDER, "--stream-pcm", "--timeout", "600"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)

    # stderr on a thread of its own: the stream must never wait for it, nor
    # it for the stream.
    log = []

    def read_stderr():
        for raw in proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            log.append(line)
            print("recorder: " + line, file=sys.stderr)

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()

    # A watchdog: a recorder that streams nothing (no server, a stuck one)
    # must not hang the feeder.
    watchdog = threading.Timer(wanted + 20, proc.kill)
    watchdog.start()

    pending = b""
    chunks = 0
    streamed = 0
    try:
        while True:
            data = proc.stdout.read1(65536)
            if not data:
                break  # end of stream: the recorder has stopped
            streamed += len(data)
            pending += data
            while len(pending) >= CHUNK_BYTES:
                chunks += 1
                print("chunk ready: " + write_chunk(directory, chunks, pending[:CHUNK_BYTES]))
                pending = pending[CHUNK_BYTES:]
                if chunks == wanted:
                    # Stop by command; the recorder ends the stream, and
                    # whatever it had sent is still read to the end below.
                    proc.stdin.write(b"stop\n")
                    proc.stdin.flush()
        if pending:
            chunks += 1
            print("last, short chunk: " + write_chunk(directory, chunks, pending))
        status = proc.wait(timeout=15)
    finally:
        watchdog.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    reader.join(5)

    if status != 0:
        fail("exit status %d" % status)
    if streamed % 2:
        fail("the stream ended inside a sample")
    final = log[-1] if log else ""
    if not final.startswith("Recording stopped. Total frames: "):
        fail("no final line; the last was %r" % final)
    # Total frames counts 16 kHz frames in stream mode: two bytes each.
    frames = int(final.rsplit(" ", 1)[1])
    if frames * 2 != streamed:
        fail("the recorder streamed %d frames, %d bytes arrived" % (frames, streamed))
    if chunks < wanted:
        fail("only %d chunks" % chunks)
    print("%d chunks, %.2f s of audio" % (chunks, frames / RATE))


if __name__ == "__main__":
    main()
