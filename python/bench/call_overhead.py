#!/usr/bin/python3
"""Per-call cost of the Python binding against the C++ library functions.

    python/bench/call_overhead.py BUILD_DIR

Reads an EEPROM image and one frame of each sub-page from the simulated
sensor configured as the library benchmark's plausible sensor, times each
binding call with timeit (best of several repeats), runs
bench/calvendra_library_bench for the same functions, in turns, and prints the best of each with the
difference: what a call through Python costs beyond the library's work.
"""

import json
import os
import subprocess
import sys
import timeit
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
preload = build / "emulator" / "libcalvendra_sim_preload.so"
if os.environ.get("LD_PRELOAD") != str(preload):
    # The library benchmark's plausible sensor (bench/plausible_sensor.cpp).
    env = dict(os.environ, LD_PRELOAD=str(preload), CALVENDRA_SIM_BUS_HZ="0",
               CALVENDRA_SIM_SCENE="lively", CALVENDRA_SIM_BROKEN="100,421",
               CALVENDRA_SIM_OUTLIERS="300,555,767", PYTHONPATH=str(build / "python"))
    os.execve(sys.executable, [sys.executable, *sys.argv], env)

import numpy as np  # noqa: E402

import calvendra  # noqa: E402

with calvendra.Sensor(refresh_rate=7, strict=False) as sensor:
    eeprom = sensor.eeprom
    frames = {}
    while len(frames) < 2:
        subpage, _ = sensor.read_subpage()
        frames[subpage] = sensor.last_frame
calibration = calvendra.extract_parameters(eeprom, strict=False)
frame = frames[0]
ta = calvendra.get_ta(frame, calibration)
to = np.zeros(768, np.float32)

calls = {
    "ExtractParameters": lambda: calvendra.extract_parameters(eeprom, strict=False),
    "GetTa": lambda: calvendra.get_ta(frame, calibration),
    "CalculateTo": lambda: calvendra.calculate_to(frame, calibration, 1.0, ta, out=to),
    "CalculateTo (new array)": lambda: calvendra.calculate_to(frame, calibration, 1.0, ta),
    "GetImage": lambda: calvendra.get_image(frame, calibration, out=to),
    "GetSubPageNumber": lambda: calvendra.get_subpage_number(frame),
}


def best_ns(call, number=2000):
    return min(timeit.repeat(call, number=number, repeat=3)) / number * 1e9


def library_ns():
    """The library benchmark's time per call of each function, in ns."""
    run = subprocess.run(
        [str(build / "bench" / "calvendra_library_bench"),
         "--benchmark_filter=BM_(ExtractParameters|GetTa|CalculateTo|GetImage)$",
         "--benchmark_format=json", "--benchmark_min_time=0.2"],
        capture_output=True, text=True, check=True)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6}
    return {entry["name"].removeprefix("BM_"): entry["real_time"] * scale[entry["time_unit"]]
            for entry in json.loads(run.stdout)["benchmarks"]}


# The machine may be shared: the two sides take turns, and each keeps its
# best round, so both are measured under the same conditions.
python_ns, cpp_ns = {}, {}
for _ in range(5):
    for name, ns in library_ns().items():
        cpp_ns[name] = min(ns, cpp_ns.get(name, ns))
    for name, call in calls.items():
        ns = best_ns(call)
        python_ns[name] = min(ns, python_ns.get(name, ns))

print(f"{'call':26} {'C++ ns':>10} {'Python ns':>10} {'overhead ns':>12}")
for name, ns in python_ns.items():
    base = cpp_ns.get(name.split(" ")[0])
    if base is None:
        print(f"{name:26} {'':>10} {ns:10.0f}")
    else:
        print(f"{name:26} {base:10.0f} {ns:10.0f} {ns - base:12.0f}")
