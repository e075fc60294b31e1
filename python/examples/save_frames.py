#!/usr/bin/python3
"""Saves full frames of the sensor with numpy.

The file holds `temperatures` (FRAMES x 24 x 32 float32, °C), `times`
(seconds since the first frame), `ambient` (the sensor's own temperature
per frame), `sequence` (the sub-page count of each frame: a gap is a skipped
sub-page) and the sensor's `eeprom`, so the raw calibration goes with it.
Read it back with `data = numpy.load("OUTPUT.npz")`.
"""
import sys

import numpy as np

import calvendra

USAGE = "usage: save_frames.py OUTPUT.npz [FRAMES]   (100 frames unless FRAMES)"

if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and not sys.argv[2].isdigit()):
    sys.exit(USAGE)
output = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) == 3 else 100

with calvendra.Sensor() as sensor:
    frames = list(sensor.frames(count))
    np.savez_compressed(output,
                        temperatures=np.stack([f.temperatures for f in frames]),
                        times=np.array([f.timestamp - frames[0].timestamp for f in frames]),
                        ambient=np.array([f.ambient for f in frames], np.float32),
                        sequence=np.array([f.sequence for f in frames]),
                        eeprom=sensor.eeprom)
print(f"{count} frames in {output}")
