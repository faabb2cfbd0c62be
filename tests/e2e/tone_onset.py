#!/usr/bin/python3
# Where a tone lies in a recording (16-bit PCM WAV): prints "LEAD SPAN SOUNDING" in milliseconds:
# the recording before its first loud sample, from there to its last, and how much of that span
# sounds (1 ms windows holding a loud sample). SPAN exceeds SOUNDING when the player stalled
# mid-tone and the sink filled the gap with silence; a recording that lost blocks sounds short.
import array
import sys
import wave

with wave.open(sys.argv[1], "rb") as w:
    if w.getsampwidth() != 2 or w.getnchannels() != 1:
        sys.exit(f"{sys.argv[1]}: not 16-bit mono")
    rate = w.getframerate()
    samples = array.array("h", w.readframes(w.getnframes()))
if sys.byteorder != "little":
    samples.byteswap()

# A tenth of full scale: far above the silence of a null sink, far below the tone.
loud = [i for i, x in enumerate(samples) if abs(x) > 3276]
if not loud:
    sys.exit(f"{sys.argv[1]}: no tone in {len(samples) * 1000 // rate} ms of recording")
window = rate // 1000
sounding = len({(i - loud[0]) // window for i in loud})
print(f"{loud[0] * 1000 / rate:.1f} {(loud[-1] - loud[0] + 1) * 1000 / rate:.1f} {sounding}")
