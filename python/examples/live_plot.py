#!/usr/bin/python3
"""Live false-colour plot of the sensor with matplotlib.

    python3 live_plot.py [FRAMES]       # for ever without FRAMES

Shows each full frame as it comes, with its minimum and maximum in the
title. Closing the window ends it.
"""
import sys

import matplotlib.pyplot as plt

import calvendra

frames = int(sys.argv[1]) if len(sys.argv) > 1 else None

with calvendra.Sensor(refresh_rate=6) as sensor:   # 32 sub-pages, 16 frames a second
    figure, axes = plt.subplots()
    picture = axes.imshow(sensor.read_subpage()[1], cmap="inferno", vmin=15, vmax=40)
    figure.colorbar(picture, label="°C")
    for frame in sensor.frames(frames):
        picture.set_data(frame)
        picture.set_clim(frame.min(), frame.max())
        axes.set_title(f"{frame.min():.1f} – {frame.max():.1f} °C")
        plt.pause(0.001)                            # draw and handle window events
        if not plt.fignum_exists(figure.number):
            break
    figure.savefig("last-frame.png")
