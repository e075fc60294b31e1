#!/usr/bin/python3
"""Live false-colour plot of the sensor with matplotlib.

Shows each full frame as it comes, with its minimum and maximum in the
title, and saves the last one as last-frame.png. Closing the window ends it.
"""
import sys

import matplotlib.pyplot as plt

import calvendra

USAGE = "usage: live_plot.py FRAMES|forever   (e.g. live_plot.py 100)"

if len(sys.argv) != 2 or not (sys.argv[1] == "forever" or sys.argv[1].isdigit()):
    sys.exit(USAGE)
count = None if sys.argv[1] == "forever" else int(sys.argv[1])

with calvendra.Sensor(refresh_rate=6) as sensor:   # 32 sub-pages, 16 frames a second
    figure, axes = plt.subplots()
    picture = axes.imshow(sensor.read(), cmap="inferno")
    figure.colorbar(picture, label="°C")
    for frame in sensor.frames(count):
        t = frame.temperatures
        picture.set_data(t)
        picture.set_clim(t.min(), t.max())
        axes.set_title(f"{t.min():.1f} – {t.max():.1f} °C (sensor {frame.ambient:.1f} °C)")
        plt.pause(0.001)                            # draw and handle window events
        if not plt.fignum_exists(figure.number):
            break
    figure.savefig("last-frame.png")
