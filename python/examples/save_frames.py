#!/usr/bin/python3
"""Saves full frames of the sensor with numpy.

    python3 save_frames.py OUTPUT.npz [FRAMES]      # default 100 frames

The file holds `temperatures` (FRAMES x 24 x 32 float32, °C), `times`
(seconds since the first frame), `ambient` (the sensor's own temperature
per frame) and the sensor's `eeprom`, so the raw calibration goes with it.
Read it back with `data = numpy.load("OUTPUT.npz")`.
"""
import sys
import time

import numpy as np

import calvendra

output = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 100

with calvendra.Sensor() as sensor:
    temperatures, times, ambient = [], [], []
    start = time.monotonic()
    for frame in sensor.frames(count):
        temperatures.append(frame)
        times.append(time.monotonic() - start)
        ambient.append(sensor.ambient_temperature)
    np.savez_compressed(output, temperatures=np.stack(temperatures), times=np.array(times),
                        ambient=np.array(ambient, np.float32), eeprom=sensor.eeprom)
print(f"{count} frames in {output}")
