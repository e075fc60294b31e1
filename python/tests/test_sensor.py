"""calvendra.Sensor on the simulated sensor: full frames and their metadata
against the scene's truth, errors that say what is wrong (a missing device,
no permission, no answer, a device in use), the transport's lines in
logging, bounded waits that Ctrl-C and close() end at once, and a session
that fails and is opened again in the same interpreter."""

import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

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
import json, math, time, calvendra
with calvendra.Sensor(refresh_rate=6, pattern="PATTERN") as sensor:
    first = sensor.read_subpage()
    subpages = [first[0]] + [sensor.read_subpage()[0] for _ in range(3)]
    frames = list(sensor.frames(3))
    iterated = next(iter(sensor))
    full = sensor.read()
    print(json.dumps({
        "first_nan": int(np.isnan(first[1]).sum()),
        "subpages": subpages,
        "types": sorted({type(f).__name__ for f in frames + [iterated]}),
        "shapes": [list(f.temperatures.shape) + [str(f.temperatures.dtype),
                   type(f.temperatures).__name__] for f in frames] + [list(full.shape)],
        "error": max(float(np.abs(t - truth).max())
                     for t in [f.temperatures for f in frames] + [full]),
        "ambient": [f.ambient for f in frames], "vdd": [f.vdd for f in frames],
        "ages": [time.time() - f.timestamp for f in frames],
        "sequences": [f.sequence for f in frames + [iterated]],
        "ta": sensor.ambient_temperature, "vdd_now": sensor.vdd,
    }))
""".replace("PATTERN", pattern), SCENE=f"gradient:{HOT}:{COLD}", AMBIENT=28, VDD=3.25,
        BROKEN="100", OUTLIERS="300,555")
    assert result["first_nan"] == 384  # half a frame: read_subpage's documented start
    assert result["subpages"] in ([0, 1, 0, 1], [1, 0, 1, 0])
    assert result["types"] == ["Frame"]
    assert result["shapes"] == [[24, 32, "float32", "ndarray"]] * 3 + [[24, 32]]
    # The simulated sensor at resolution code 2: within 0.2 K over the scene.
    assert result["error"] < 0.2
    assert all(abs(t - 28) < 0.05 for t in result["ambient"] + [result["ta"]])
    assert all(abs(v - 3.25) < 0.002 for v in result["vdd"] + [result["vdd_now"]])
    assert all(0 <= age < 5 for age in result["ages"])
    # Two sub-pages a frame, counted from the first read: 4 before the frames.
    assert result["sequences"] == [5, 7, 9, 11]


def test_emissivity_and_reflected_temperature_take_effect(run_on_simulator):
    # The scene is a black body at 40 °C. Told that it has emissivity 0.8 in a
    # 20 °C room, the library takes the same signal for a hotter object.
    result = run_on_simulator("""
import json, calvendra
def mean(**options):
    with calvendra.Sensor(**options) as sensor:
        return float(sensor.read().mean())
print(json.dumps({"black": mean(), "grey": mean(emissivity=0.8, reflected_temperature=20.0)}))
""", SCENE="uniform:40", AMBIENT=25)
    assert abs(result["black"] - 40) < 0.2
    assert result["grey"] > result["black"] + 2


# Opening, as a user's session in a notebook would: a wrong device, then a
# file that is no bus (the transport opens it and nothing answers), then the
# sensor, closed and opened again. Each failure leaves nothing behind, and the
# transport's lines go to logging, never to standard output.
NOTEBOOK = """
import json, logging, os, sys, calvendra
lines = []
class Keep(logging.Handler):
    def emit(self, record):
        lines.append((record.name, record.levelname, record.getMessage()))
logging.getLogger("calvendra").addHandler(Keep())
steps = []
def attempt(*args, **options):
    try:
        with calvendra.Sensor(*args, **options) as sensor:
            frame = sensor.read_frame()
            steps.append(["frames", float(frame.temperatures.mean()), repr(sensor)])
    except Exception as error:
        steps.append([type(error).__name__, str(error), getattr(error, "code", None),
                      getattr(error, "filename", None)])
device = sys.argv[1]
attempt(device)
open(device, "w").close()
attempt(device)
attempt()
attempt()
print(json.dumps({"steps": steps, "lines": lines}))
"""


def test_notebook_session_fails_and_opens_again(sim_preload, tmp_path):
    from conftest import simulated_environment
    import json
    device = tmp_path / "i2c-8"
    result = subprocess.run([sys.executable, "-c", NOTEBOOK, str(device)],
                            env=simulated_environment(sim_preload, SCENE="uniform:30"),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert len(result.stdout.splitlines()) == 1, result.stdout
    outcome = json.loads(result.stdout)
    missing, silent, first, again = outcome["steps"]
    assert missing[0] == "FileNotFoundError" and missing[3] == str(device)
    assert str(device) in missing[1] and "calvendra doctor" in missing[1]
    assert silent[0] == "SensorError" and silent[2] == -1
    assert f"no answer from the sensor at 0x33 on {device}" in silent[1]
    for opened in (first, again):
        assert opened[0] == "frames" and abs(opened[1] - 30) < 0.2
        assert "/dev/i2c-1" in opened[2] and "open" in opened[2]
    # The refused transfers of the silent file, as the transport words them.
    assert outcome["lines"] and {tuple(x) for x in outcome["lines"]} <= {
        ("calvendra", "WARNING", "I2C Read Error!"), ("calvendra", "WARNING", "I2C Write Error!")}


@pytest.mark.parametrize("device, faults, error, expected", [
    ("/dev/i2c-77", "", "FileNotFoundError", ["/dev/i2c-77", "calvendra doctor"]),
    ("/dev/i2c-1", "absent", "FileNotFoundError", ["/dev/i2c-1", "calvendra doctor"]),
    ("/dev/i2c-1", "refuse-every=1", "SensorError",
     ["no answer from the sensor at 0x33 on /dev/i2c-1", "(status -1)"]),
])
def test_what_is_wrong_is_said(run_on_simulator, device, faults, error, expected):
    result = run_on_simulator(f"""
import json, calvendra
try:
    calvendra.Sensor({device!r})
except Exception as error:
    print(json.dumps([type(error).__name__, str(error)]))
""", FAULTS=faults)
    assert result[0] == error and all(text in result[1] for text in expected), result


def test_permission_names_the_group(run_on_simulator):
    # As root the test opens as nobody: root may open any file.
    user = "nobody" if os.geteuid() == 0 else None
    if user and subprocess.run([sys.executable, "-c", "import calvendra"], user=user,
                               capture_output=True, timeout=30).returncode != 0:
        pytest.skip("nobody may not read the package where it is")
    folder = Path(tempfile.mkdtemp())
    try:
        folder.chmod(0o755)
        device = folder / "i2c-3"
        device.touch(mode=0o600)
        os.chown(device, 0, 0)
        result = run_on_simulator(f"""
import json, calvendra
try:
    calvendra.Sensor({str(device)!r})
except PermissionError as error:
    print(json.dumps([str(error), error.filename]))
""", user=user)
    finally:
        device.unlink()
        folder.rmdir()
    assert result[1] == str(device)
    assert f"no permission to open {device}" in result[0] and "group root" in result[0]
    assert "adduser $USER root" in result[0]


def test_one_sensor_at_a_time_and_the_holder_named(run_on_simulator, tmp_path):
    # In this process: the second Sensor names the first; after close() the
    # device is free. Across processes: the advisory lock on the device node
    # (here a plain file another process has locked) names that process.
    locked = tmp_path / "i2c-4"
    locked.touch()
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import fcntl, sys
            f = open({str(locked)!r}, "r+")
            fcntl.flock(f, fcntl.LOCK_EX)
            print("locked", flush=True)
            sys.stdin.read()
            """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        result = run_on_simulator(f"""
import json, calvendra
outcome = []
def attempt(*args):
    try:
        return calvendra.Sensor(*args)
    except calvendra.SensorError as error:
        outcome.append([type(error).__name__, str(error), isinstance(error, BlockingIOError)])
attempt("{locked}")
first = calvendra.Sensor(refresh_rate=5)
attempt()
first.close()
second = attempt()
outcome.append(second.refresh_rate)
print(json.dumps(outcome))
""")
    finally:
        holder.communicate("", timeout=10)
    other_process, in_process, reopened = result
    assert in_process[0] == "SensorBusy" and in_process[2] is True
    assert "<calvendra.Sensor /dev/i2c-1 at 0x33, refresh_rate=5" in in_process[1]
    assert in_process[1].startswith("this process already reads")
    assert other_process[0] == "SensorBusy" and other_process[2] is True
    assert f"{locked} is in use by process {holder.pid} (" in other_process[1]
    assert reopened == 7


def test_default_timeout_follows_the_refresh_rate(run_on_simulator):
    # At code 0 a sub-page takes 2 s; a fixed 1 s time-out would never see one.
    result = run_on_simulator("""
import json, calvendra
with calvendra.Sensor(refresh_rate=0) as slow:
    slow.read_subpage()
    slow_timeout = slow.timeout
with calvendra.Sensor(refresh_rate=7) as fast:
    fast_timeout = fast.timeout
print(json.dumps([slow_timeout, fast_timeout]))
""", BUS_HZ=0)
    assert result == [6.5, 3 / 64 + 0.5]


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
    assert all(t[1] is None and t[2] and t[3].endswith("within 0.3 s") for t in timeouts)
    first = result.index(timeouts[0])
    assert "page" in result[:first] and result[-5:] == ["page"] * 5


def test_invalid_readings_are_skipped_a_bounded_number_of_times(run_on_simulator):
    # Every third measurement invalid: frames come, the bad sub-pages
    # skipped. Every second one: the same sub-page is always the bad one, so
    # no frame can complete, and read() says so instead of waiting for ever.
    # At 8 sub-pages a second a loaded machine still reads every measurement,
    # so the pattern of bad ones stays aligned with the reads.
    code = """
import json, calvendra
codes = []
with calvendra.Sensor(refresh_rate=4) as sensor:
    for _ in range(8):
        try:
            sensor.read_subpage()
            codes.append(0)
        except calvendra.SensorError as error:
            codes.append(error.code)
    try:
        frames = len(list(sensor.frames(2)))
    except calvendra.SensorError as error:
        frames = [error.code, str(error)]
print(json.dumps({"codes": codes, "frames": frames}))
"""
    sometimes = run_on_simulator(code, FAULTS="invalid-pixel=3")
    assert sometimes["codes"].count(-8) >= 2 and sometimes["codes"].count(0) >= 4
    assert sometimes["frames"] == 2
    always = run_on_simulator(code, FAULTS="invalid-pixel=2")
    assert always["codes"].count(-8) == 4
    code, text = always["frames"]
    assert code == -8
    assert "no full frame from the sensor at 0x33 on /dev/i2c-1 in 8 sub-pages" in text
    assert "4 had invalid pixel readings, 3 repeated a sub-page already read" in text


@pytest.mark.parametrize("how", ["ctrl-c", "close"])
def test_a_blocked_read_ends_at_once(run_on_simulator, how):
    # The sensor stalls for 30 s and the time-out is 20 s: only the slices of
    # the wait let Ctrl-C or another thread's close() through.
    result = run_on_simulator("""
import json, os, signal, threading, time, calvendra
sensor = calvendra.Sensor(refresh_rate=6, timeout=20)
sensor.read_subpage()
def interrupt():
    time.sleep(0.3)
    global sent, close_seconds
    sent = time.monotonic()
    if "HOW" == "ctrl-c":
        os.kill(os.getpid(), signal.SIGINT)
    else:
        sensor.close()
        close_seconds = time.monotonic() - sent
close_seconds = None
interrupter = threading.Thread(target=interrupt)
interrupter.start()
try:
    while True:  # frames until the stall, then the one blocked read
        sensor.read()
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except ValueError as error:
    outcome = str(error)
ended = time.monotonic() - sent
interrupter.join()
closed = sensor.closed
sensor.close()
print(json.dumps({"outcome": outcome, "ended": ended, "close": close_seconds, "closed": closed}))
""".replace("HOW", how), FAULTS="stall=0.2+30")
    assert result["outcome"] == ("KeyboardInterrupt" if how == "ctrl-c" else "the sensor is closed")
    # One slice of the wait is 50 ms; the margin is for a loaded machine.
    assert result["ended"] < 1.0, result
    if how == "close":
        assert result["closed"] is True and result["close"] < 1.0


def test_a_failing_bus_is_logged_not_printed(run_on_simulator):
    # From 0.3 s on the bus refuses everything: the read says so, and the
    # transport's lines arrive as warnings of the logger "calvendra".
    result = run_on_simulator("""
import json, logging, time, calvendra
lines = []
class Keep(logging.Handler):
    def emit(self, record):
        lines.append((record.name, record.levelname, record.getMessage()))
logging.getLogger("calvendra").addHandler(Keep())
with calvendra.Sensor(refresh_rate=6) as sensor:
    healthy = len(lines)
    time.sleep(0.4)
    try:
        sensor.read()
        error = None
    except calvendra.SensorError as e:
        error = [e.code, str(e)]
print(json.dumps({"healthy": healthy, "error": error, "lines": lines}))
""", FAULTS="refuse-from=0.3")
    assert result["healthy"] == 0
    assert result["error"][0] == -1 and "stopped answering" in result["error"][1]
    assert result["lines"] == [["calvendra", "WARNING", "I2C Read Error!"]]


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


def test_arguments_are_checked_shortly_and_closed_sensor_refuses(run_on_simulator):
    result = run_on_simulator("""
import json, pathlib, calvendra
bad = [dict(address=0x80), dict(address="0x33"), dict(refresh_rate=8), dict(pattern="zigzag"),
       dict(emissivity=0), dict(emissivity=2), dict(emissivity=float("nan")),
       dict(timeout=0), dict(device=5), dict(reflected_temperature="20")]
refused = []
for options in bad:
    try:
        calvendra.Sensor(**options)
    except (TypeError, ValueError) as error:
        refused.append([type(error).__name__, str(error)])
try:
    calvendra.Sensor("/dev/i2c-1", 0x33, 7)
except TypeError as error:
    refused.append(["positional", str(error)])
sensor = calvendra.Sensor(pathlib.Path("/dev/i2c-1"), pattern="interleaved", refresh_rate=5)
settings = [sensor.pattern, sensor.refresh_rate, sensor.address, sensor.device, repr(sensor)]
calibration_ok = sensor.calibration == calvendra.extract_parameters(sensor.eeprom)
sensor.close()
sensor.close()
try:
    sensor.read()
    closed = "read"
except ValueError as error:
    closed = str(error)
print(json.dumps({"refused": refused, "settings": settings, "calibration": calibration_ok,
                  "closed": closed, "repr": repr(sensor)}))
""")
    kinds = [kind for kind, _ in result["refused"]]
    assert kinds == ["ValueError", "TypeError", "ValueError", "ValueError", "ValueError",
                     "ValueError", "ValueError", "ValueError", "TypeError", "TypeError",
                     "positional"]
    assert all(len(text) < 120 for _, text in result["refused"]), result["refused"]
    assert "emissivity must be in (0, 1], not 2" in result["refused"][5][1]
    assert "device must be a path" in result["refused"][8][1]
    assert result["settings"][:4] == ["interleaved", 5, 0x33, "/dev/i2c-1"]
    assert result["settings"][4] == ("<calvendra.Sensor /dev/i2c-1 at 0x33, refresh_rate=5 "
                                     "(16 sub-pages/s), interleaved, open>")
    assert result["repr"].endswith("interleaved, closed>")
    assert result["calibration"] is True
    assert result["closed"] == "the sensor is closed"
