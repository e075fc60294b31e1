#!/usr/bin/python3
"""What the package's Python wrappers (argument checks) add to a library
call: each public function against the extension module's own, in the same
process, in turns, best of 15 rounds.

    python/bench/wrapper_cost.py BUILD_DIR
"""

import os
import sys
import timeit
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
preload = build / "emulator" / "libcalvendra_sim_preload.so"
if os.environ.get("LD_PRELOAD") != str(preload):
    env = dict(os.environ, LD_PRELOAD=str(preload), CALVENDRA_SIM_BUS_HZ="0",
               PYTHONPATH=str(build / "python"))
    os.execve(sys.executable, [sys.executable, *sys.argv], env)

import numpy as np  # noqa: E402

import calvendra  # noqa: E402
from calvendra import _calvendra as extension  # noqa: E402

with calvendra.Sensor(refresh_rate=7, strict=False) as sensor:
    sensor.read_subpage()
    frame, eeprom = sensor.last_frame, sensor.eeprom
calibration = calvendra.extract_parameters(eeprom, strict=False)
ta = calvendra.get_ta(frame, calibration)
to = np.zeros(768, np.float32)

pairs = {
    "get_ta": (lambda: calvendra.get_ta(frame, calibration),
               lambda: extension.get_ta(frame, calibration), 2000),
    "calculate_to(out=)": (lambda: calvendra.calculate_to(frame, calibration, 1.0, ta, out=to),
                           lambda: extension.calculate_to(frame, calibration, 1.0, ta, out=to),
                           300),
    "get_image(out=)": (lambda: calvendra.get_image(frame, calibration, out=to),
                        lambda: extension.get_image(frame, calibration, out=to), 300),
}
print(f"{'call':20s} {'wrapped ns':>10s} {'direct ns':>10s} {'wrapper ns':>10s}")
for name, (wrapped, direct, number) in pairs.items():
    best_wrapped = best_direct = float("inf")
    for _ in range(15):
        best_wrapped = min(best_wrapped, timeit.timeit(wrapped, number=number) / number)
        best_direct = min(best_direct, timeit.timeit(direct, number=number) / number)
    print(f"{name:20s} {best_wrapped * 1e9:10.0f} {best_direct * 1e9:10.0f} "
          f"{(best_wrapped - best_direct) * 1e9:10.0f}")
