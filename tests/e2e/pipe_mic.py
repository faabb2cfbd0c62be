#!/usr/bin/env python3
"""A microphone on PulseAudio's pipe source, as a sound card is one: 10 ms of quiet at real-time
pace, forever; a WAV (16-bit mono, the pipe's rate) moved to CUE is heard in place of the quiet from
the next block on. Blocks the source does not take (nothing records) are dropped, as a sound card
drops them, so the source never reads more than a pipe's worth of old quiet.
    pipe_mic.py FIFO CUE"""
import os
import sys
import time
import wave

fifo, cue = sys.argv[1], sys.argv[2]
RATE, BLOCK = 44100, 441
fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # read-write: opens without waiting for the source
quiet = bytes(2 * BLOCK)
queued = b""
start = time.monotonic()
n = 0
while True:
    if not queued and os.path.exists(cue):
        with wave.open(cue, "rb") as w:
            queued = w.readframes(w.getnframes())
        os.unlink(cue)
    block, queued = (queued[: 2 * BLOCK], queued[2 * BLOCK :]) if queued else (quiet, b"")
    block = block.ljust(2 * BLOCK, b"\0")
    try:
        os.write(fd, block)
    except BlockingIOError:
        pass
    n += 1
    time.sleep(max(0.0, start + n * BLOCK / RATE - time.monotonic()))
