"""calvendra.Sensor on the simulated sensor: temperatures against the scene's
truth, the library's statuses as exceptions, the time-out on a stalled
sensor, and the bus left to other threads while a read waits."""

import pytest

# Gradient scene: HOT at pixel 0, COLD at pixel 767, linear in row and column.
HOT, COLD = 45.0, 10.0
TRUTH = f"""
import numpy as np
rows, columns = np.indices((24, 32))
truth = {HOT} + ({COLD} - {HOT}) * (rows / 23 + columns / 31) / 2
"""


@pytest.mark.parametrize("pattern", ["chess", "interleaved"])
def test_frames_match_the_scene(run_on_simulator, pattern):
    # Broken and outlying pixels read wrong values; the repair must hide them.
    result = run_on_simulator(TRUTH + """
import json, calvendra
with calvendra.Sensor(refresh_rate=6, pattern="PATTERN") as sensor:
    subpages = [sensor.read_subpage()[0] for _ in range(4)]
    frames = list(sensor.frames(3))
    print(json.dumps({
        "subpages": subpages,
        "shapes": [list(f.shape) + [str(f.dtype)] for f in frames],
        "error": max(float(np.abs(f - truth).max()) for f in frames),
        "ta": sensor.ambient_temperature, "vdd": sensor.vdd,
        "closed_before": sensor.closed,
    }))
""".replace("PATTERN", pattern), SCENE=f"gradient:{HOT}:{COLD}", AMBIENT=28, VDD=3.25,
        BROKEN="100", OUTLIERS="300,555")
    assert result["subpages"] in ([0, 1, 0, 1], [1, 0, 1, 0])
    assert result["shapes"] == [[24, 32, "float32"]] * 3
    # The simulated sensor at resolution code 2: within 0.2 K over the scene.
    assert result["error"] < 0.2
    assert abs(result["ta"] - 28) < 0.05 and abs(result["vdd"] - 3.25) < 0.002
    assert result["closed_before"] is False


def test_emissivity_and_reflected_temperature_take_effect(run_on_simulator):
    # The scene is a black body at 40 °C. Told that it has emissivity 0.8 in a
    # 20 °C room, the library takes the same signal for a hotter object.
    result = run_on_simulator("""
import json, calvendra
def mean(**options):
    with calvendra.Sensor(**options) as sensor:
        return float(next(sensor.frames(1)).mean())
print(json.dumps({"black": mean(), "grey": mean(emissivity=0.8, reflected_temperature=20.0)}))
""", SCENE="uniform:40", AMBIENT=25)
    assert abs(result["black"] - 40) < 0.2
    assert result["grey"] > result["black"] + 2


def test_absent_device_raises_sensor_error(run_on_simulator):
    result = run_on_simulator("""
import json, calvendra
try:
    calvendra.Sensor("/dev/i2c-77")
except calvendra.SensorError as error:
    print(json.dumps({"code": error.code, "text": str(error),
                      "timeout": isinstance(error, TimeoutError)}))
""")
    assert result["code"] == -1 and not result["timeout"]
    assert "/dev/i2c-77" in result["text"] and "0x33" in result["text"]


def test_simulated_absent_sensor_raises_sensor_error(run_on_simulator):
    result = run_on_simulator("""
import json, calvendra
try:
    calvendra.Sensor()
except calvendra.SensorError as error:
    print(json.dumps({"code": error.code}))
""", FAULTS="absent")
    assert result == {"code": -1}


def test_undecodable_eeprom_needs_strict_false(run_on_simulator):
    result = run_on_simulator("""
import json, calvendra
try:
    calvendra.Sensor()
    strict = "opened"
except calvendra.SensorError as error:
    strict = error.code
with calvendra.Sensor(strict=False) as sensor:
    status = int(sensor.calibration.status)
print(json.dumps({"strict": strict, "status": status}))
""", FAULTS="eeprom-zeros")
    assert result["strict"] == result["status"] and result["status"] < 0


def test_stalled_sensor_times_out_and_recovers(run_on_simulator):
    # Sub-pages come every 31 ms; from 0.2 s the data-ready flag stays low for
    # 0.9 s, so reads with a 0.3 s time-out give up, and then data flows again.
    result = run_on_simulator("""
import json, time, calvendra
events = []
with calvendra.Sensor(refresh_rate=6, timeout=0.3) as sensor:
    def recovered():
        return any(e != "page" for e in events) and events[-5:] == ["page"] * 5
    started = time.monotonic()
    while not recovered() and time.monotonic() - started < 3.0:
        try:
            sensor.read_subpage()
            events.append("page")
        except calvendra.SensorTimeout as error:
            events.append(["timeout", error.code, isinstance(error, TimeoutError), str(error)])
print(json.dumps(events))
""", FAULTS="stall=0.2+0.9")
    timeouts = [e for e in result if e != "page"]
    assert 2 <= len(timeouts) <= 4
    assert all(t[1] is None and t[2] and "0.3" in t[3] for t in timeouts)
    first = result.index(timeouts[0])
    assert "page" in result[:first] and result[-5:] == ["page"] * 5


def test_invalid_readings_raise_and_frames_skip_them(run_on_simulator):
    result = run_on_simulator("""
import json, calvendra
codes = []
with calvendra.Sensor(refresh_rate=7) as sensor:
    for _ in range(8):
        try:
            sensor.read_subpage()
            codes.append(0)
        except calvendra.SensorError as error:
            codes.append(error.code)
    frames = list(sensor.frames(2))
print(json.dumps({"codes": codes, "frames": len(frames)}))
""", FAULTS="invalid-pixel=3")
    assert result["codes"].count(-8) >= 2 and result["codes"].count(0) >= 4
    assert result["frames"] == 2


def test_a_waiting_read_lets_other_threads_run(run_on_simulator):
    # At refresh code 3 a sub-page takes 0.25 s. A thread counting meanwhile
    # keeps its pace through the read only if the read released the
    # interpreter lock; held, it would count for one switch interval at most.
    result = run_on_simulator("""
import json, threading, time, calvendra
with calvendra.Sensor(refresh_rate=3) as sensor:
    sensor.read_subpage()
    stop, count = False, 0
    def counter():
        global count
        while not stop:
            count += 1
    thread = threading.Thread(target=counter)
    thread.start()
    start, started = count, time.monotonic()
    time.sleep(0.05)
    rate = (count - start) / (time.monotonic() - started)
    before, started = count, time.monotonic()
    sensor.read_subpage()
    read_seconds = time.monotonic() - started
    during = count - before
    stop = True
    thread.join()
print(json.dumps({"rate": rate, "during": during, "read_seconds": read_seconds}))
""")
    assert result["read_seconds"] > 0.05
    assert result["during"] > 0.3 * result["rate"] * result["read_seconds"]


def test_close_during_a_read_lets_the_read_finish(run_on_simulator):
    result = run_on_simulator("""
import json, threading, time, calvendra
sensor = calvendra.Sensor(refresh_rate=3)
outcome = []
def reader():
    for _ in range(2):
        try:
            outcome.append(sensor.read_subpage()[1].shape)
        except ValueError as error:
            outcome.append(str(error))
thread = threading.Thread(target=reader)
thread.start()
time.sleep(0.05)
sensor.close()
thread.join()
print(json.dumps(outcome))
""")
    assert result == [[24, 32], "the sensor is closed"]


def test_arguments_are_checked_and_closed_sensor_refuses(run_on_simulator):
    result = run_on_simulator("""
import json, calvendra
bad = [dict(address=0x80), dict(refresh_rate=8), dict(pattern="zigzag"),
       dict(emissivity=0), dict(timeout=0)]
refused = []
for options in bad:
    try:
        calvendra.Sensor(**options)
    except ValueError as error:
        refused.append(str(error))
sensor = calvendra.Sensor(pattern="interleaved", refresh_rate=5)
settings = [sensor.pattern, sensor.refresh_rate, sensor.address, sensor.device]
calibration_ok = sensor.calibration == calvendra.extract_parameters(sensor.eeprom)
sensor.close()
try:
    sensor.read_subpage()
    closed = "read"
except ValueError as error:
    closed = str(error)
try:
    calvendra.Sensor("/dev/i2c-5")
    other = "opened"
except ValueError as error:
    other = str(error)
print(json.dumps({"refused": refused, "settings": settings, "calibration": calibration_ok,
                  "closed": closed, "other": other}))
""")
    assert len(result["refused"]) == 5
    assert result["settings"] == ["interleaved", 5, 0x33, "/dev/i2c-1"]
    assert result["calibration"] is True
    assert "closed" in result["closed"]
    assert "/dev/i2c-1" in result["other"]
