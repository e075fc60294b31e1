#!/usr/bin/python3
"""Sub-pages a second through calvendra.Sensor on the simulated sensor.

    python/bench/sensor_rate.py BUILD_DIR [SECONDS [BUS_HZ...]]

For each bus clock (default 1 MHz, 400 kHz and 100 kHz) it reads sub-pages
for SECONDS (default 10) at refresh-rate code 7 (64 a second) in a fresh
interpreter with the simulated sensor preloaded, and prints the rate beside
the sensor's and the bus's limit (one frame's 15 215 bits plus the status
polls of the wait), and the process's CPU time per sub-page.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
clocks = [int(hz) for hz in sys.argv[3:]] or [1_000_000, 400_000, 100_000]

MEASURE = """
import json, sys, time, calvendra
seconds = float(sys.argv[1])
with calvendra.Sensor(refresh_rate=7) as sensor:
    sensor.read_subpage()
    count, wall, cpu = 0, time.monotonic(), time.process_time()
    while time.monotonic() - wall < seconds:
        sensor.read_subpage()
        count += 1
    wall, cpu = time.monotonic() - wall, time.process_time() - cpu
print(json.dumps({"rate": count / wall, "cpu_us": cpu / count * 1e6}))
"""

FRAME_BITS = 15_215
print(f"{'bus clock':>10} {'sub-pages/s':>12} {'sensor/s':>9} {'bus limit/s':>12} "
      f"{'share':>7} {'CPU µs/sub-page':>16}")
for hz in clocks:
    env = dict(os.environ, LD_PRELOAD=str(build / "emulator" / "libcalvendra_sim_preload.so"),
               CALVENDRA_SIM_BUS_HZ=str(hz), PYTHONPATH=str(build / "python"))
    out = subprocess.run([sys.executable, "-c", MEASURE, str(seconds)], env=env,
                         capture_output=True, text=True, check=True)
    result = json.loads(out.stdout.splitlines()[-1])
    limit = min(64.0, hz / FRAME_BITS)
    print(f"{hz:>10} {result['rate']:12.2f} {64.0:9.2f} {hz / FRAME_BITS:12.2f} "
          f"{result['rate'] / limit:7.1%} {result['cpu_us']:16.0f}")
