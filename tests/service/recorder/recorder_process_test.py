"""The service records on the simulated sensor's heating scene: a continuous
file and a clip around the alarm, the recorder's status in /status and
/metrics, and files that read back whole after kill -9.

Arguments: calvendra-web, the preload library, calvendra-tool, a scratch
directory."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import urllib.request

from service_harness import wait_until

WEB, PRELOAD, TOOL, DIR = sys.argv[1:5]
HEAT_AT = 2.0  # the spot jumps to 80 °C this long after power-up
BEFORE, AFTER = 1.0, 1.0
TOLERANCE = 0.15  # seconds: a few sub-pages at 32 a second, and start-up


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def get(port, path):
    return urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5).read().decode()


def wait_for(what, predicate, seconds=15):
    try:
        return wait_until(predicate, seconds, what)
    except AssertionError as e:
        fail(str(e))


def info(path):
    run = subprocess.run([TOOL, "info", "--records", path], capture_output=True, text=True)
    times = [float(m.group(1)) for m in re.finditer(r"^\s+\d+\s+([0-9.]+)\s", run.stdout, re.M)]
    return run, times


def start_service(recording_dir):
    config = os.path.join(DIR, "service.toml")
    with open(config, "w") as f:
        f.write(f"""[sensor]
refresh_rate = 6
[http]
port = 0
[recording]
enabled = true
directory = "{recording_dir}"
sync_s = 0.2
clips = true
clip_before_s = {BEFORE}
clip_after_s = {AFTER}
[[alarm]]
name = "spot: hot/1"
threshold_c = 60
""")
    env = dict(os.environ, LD_PRELOAD=PRELOAD, CALVENDRA_SIM_SCENE=f"heat:25:80:{HEAT_AT}",
               CALVENDRA_SIM_BUS_HZ="0")
    # Appending: the service writes at the end whatever this process seeks to
    # when it reads the files back (the two share one file offset).
    for name in ("out.txt", "err.txt"):
        open(os.path.join(DIR, name), "w").close()
    out = open(os.path.join(DIR, "out.txt"), "a+")
    err = open(os.path.join(DIR, "err.txt"), "a+")
    process = subprocess.Popen([WEB, "--config", config], env=env, stdout=out, stderr=err)

    def port():
        out.seek(0)
        m = re.search(r"serving http://127.0.0.1:(\d+)/", out.read())
        return m and m.group(1)

    return process, wait_for("the serving line", port), err


def main():
    shutil.rmtree(DIR, ignore_errors=True)
    os.makedirs(DIR)
    recording_dir = os.path.join(DIR, "recordings")
    process, port, err = start_service(recording_dir)
    try:
        status = lambda: json.loads(get(port, "/status"))
        wait_for("the alarm", lambda: status()["alarms"][0]["active"])
        # The clip ends AFTER seconds after the raise: wait until its records
        # reach that far (however slowly this machine runs the sensor).
        def clip_reaches_its_end():
            names = [f for f in os.listdir(recording_dir) if f.endswith("-spot__hot_1.cvrec")]
            if len(names) != 1:
                return False
            _, clip_times = info(os.path.join(recording_dir, names[0]))
            return clip_times and clip_times[-1] >= HEAT_AT + AFTER - 2 * TOLERANCE
        wait_for(f"the clip's records to reach {HEAT_AT + AFTER} s", clip_reaches_its_end, 30)
        recording = status()["recording"]
        if not (recording["enabled"] and recording["writing"] and recording["clips"] == 1):
            fail(f"recording status: {recording}")
        if recording["lastError"] is not None or recording["dropped"] or recording["lost"]:
            fail(f"recording status: {recording}")
        metrics = get(port, "/metrics")
        if not re.search(r"^calvendra_recording_active 1$", metrics, re.M):
            fail("calvendra_recording_active is not 1 in /metrics")
        continuous = os.path.join(recording_dir, recording["file"])
        synced = recording["fileBytes"]
        # The next sync hands what the recorder counted to the kernel, which
        # keeps it through kill -9: the file's size on the disk shows it.
        wait_for(f"{synced} bytes of {recording['file']} on the disk",
                 lambda: os.path.getsize(continuous) >= synced, 15)
        process.send_signal(signal.SIGKILL)
        process.wait()
    finally:
        if process.poll() is None:
            process.kill()

    files = sorted(os.listdir(recording_dir))
    clips = [f for f in files if f.endswith("-spot__hot_1.cvrec")]
    if len(files) != 2 or len(clips) != 1:
        fail(f"files: {files}")

    run, continuous_times = info(continuous)
    if run.returncode != 0:
        fail(f"continuous file after kill -9: status {run.returncode}: {run.stderr}")
    if len(continuous_times) < (synced - 1704) // 1692:
        fail(f"{len(continuous_times)} records read back, {(synced - 1704) // 1692} were synced")

    run, times = info(os.path.join(recording_dir, clips[0]))
    if run.returncode != 0:
        fail(f"clip: status {run.returncode}: {run.stdout}{run.stderr}")
    # The clip holds every sub-page of its span, its seconds before included:
    # the same records as the continuous file over that span. A sub-page the
    # sensor itself missed on a busy machine is missing from both alike.
    end = min(times[-1], continuous_times[-1])
    span = [t for t in continuous_times if times[0] <= t <= end]
    clip_span = [t for t in times if t <= end]
    if not span or span != clip_span:
        lost = sorted(set(span) - set(clip_span))
        fail(f"the clip has {len(clip_span)} records, the continuous file {len(span)} over the "
             f"same span ({times[0]} to {end} s); missing from the clip: {lost[:5]}")
    # Session time starts at power-up, give or take the start-up's few ms.
    if abs(times[0] - (HEAT_AT - BEFORE)) > TOLERANCE:
        fail(f"the clip starts at {times[0]} s, not {HEAT_AT - BEFORE} s")
    if abs(times[-1] - (HEAT_AT + AFTER)) > 2 * TOLERANCE:
        fail(f"the clip ends at {times[-1]} s, not {HEAT_AT + AFTER} s")
    print("ok")


main()
