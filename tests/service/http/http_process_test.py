#!/usr/bin/env python3
"""calvendra-web as a process on the simulated sensor (through the preload),
read by the programs people point at it: ffmpeg decodes the MJPEG stream and
the PNG snapshot, promtool checks /metrics, and the JSON and CSV frames are
held against the scene's truth; then access control from a configuration file
with a password hashed by mkpasswd.

Arguments: calvendra-web, the preload library, a scratch directory, palettes.json.
"""
import base64
import json
import math
import os
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.request

WEB, PRELOAD, SCRATCH, PALETTES = (os.path.abspath(a) for a in sys.argv[1:5])
HOT, COLD = 45.0, 10.0
ROWS, COLUMNS = 24, 32
# Seconds a start-up may take on a machine busy with other tests; a healthy
# one takes well under one.
LOADED_MACHINE_PATIENCE = 60


RUNNING = []  # services to end if the test fails


def fail(message):
    print("FAIL: " + message)
    for service in RUNNING:
        service.process.kill()
    sys.exit(1)


def truth(row, column):
    """The gradient scene: HOT at sensor row 0 / column 0, COLD at 23 / 31."""
    w = (row / 23.0 + column / 31.0) / 2.0
    return HOT + (COLD - HOT) * w


def viewer_colour(t, low=5.0, span=45.0):
    """The viewer's seven-stop false colour (as its documentation gives it)."""
    stops = [(0, 0, 0), (0, 0, 1), (0, 1, 0), (1, 1, 0), (1, 0, 0), (1, 0, 1), (1, 1, 1)]
    v = (t - low) / span
    if v <= 0:
        return (0, 0, 0)
    if v >= 1:
        return (255, 255, 255)
    v *= 6
    i = int(math.floor(v))
    f = v - i
    return tuple(int((stops[i][k] + (stops[i + 1][k] - stops[i][k]) * f) * 255) for k in range(3))


def palette_colour(name, t, low, span):
    """A palette of palettes.json by the rule written in that file."""
    palette = next(p for p in json.load(open(PALETTES))["palettes"] if p["name"] == name)
    stops = palette["stops"]
    v = min(max((t - low) / span, 0.0), 1.0)
    i = 0
    while i < len(stops) - 2 and stops[i + 1]["at"] <= v:
        i += 1
    a, b = stops[i], stops[i + 1]
    f = (v - a["at"]) / (b["at"] - a["at"])
    return tuple(math.floor(a["rgb"][k] + (b["rgb"][k] - a["rgb"][k]) * f + 0.5) for k in range(3))


class Service:
    def __init__(self, name, config, scene="gradient:45:10"):
        self.dir = os.path.join(SCRATCH, name)
        os.makedirs(self.dir)
        self.config = os.path.join(self.dir, "calvendra.toml")
        with open(self.config, "w") as f:
            f.write(config)
        # Appending: the child writes at the end whatever this process seeks to
        # when it reads the file back (the two share one file offset).
        self.out = open(os.path.join(self.dir, "out.txt"), "a+")
        env = dict(os.environ, LD_PRELOAD=PRELOAD, CALVENDRA_SIM_SCENE=scene)
        self.process = subprocess.Popen([WEB, "--config", self.config], stdout=self.out,
                                        stderr=subprocess.STDOUT, env=env, cwd=self.dir)
        RUNNING.append(self)
        self.port = None

    def wait_serving(self):
        deadline = time.monotonic() + LOADED_MACHINE_PATIENCE
        while time.monotonic() < deadline:
            self.out.seek(0)
            text = self.out.read()
            if "serving http://127.0.0.1:" in text:
                self.port = int(text.split("serving http://127.0.0.1:")[1].split("/")[0])
                return text
            if self.process.poll() is not None:
                fail("calvendra-web ended: " + text)
            time.sleep(0.05)
        fail("no serving line")

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def get(self, path, headers=None):
        request = urllib.request.Request(self.url(path), headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.status, reply.headers, reply.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def stop(self):
        RUNNING.remove(self)
        self.process.terminate()
        status = self.process.wait(timeout=10)
        if status != 0:
            fail("exit status %d on SIGTERM" % status)


def decode_with_ffmpeg(arguments, stdin=None):
    result = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error"] + arguments +
                            ["-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"],
                            input=stdin, capture_output=True, timeout=60)
    if result.returncode != 0:
        fail("ffmpeg: " + result.stderr.decode(errors="replace"))
    return result.stdout


def check_picture(rgb, width, height, colour_of, tolerance, what):
    """Block centres of the default picture (scale 10, the viewer's quarter
    turn: image column x shows sensor row 23 - x / 10, image row y column y / 10)."""
    if len(rgb) != width * height * 3:
        fail("%s: %d bytes, not %dx%d RGB" % (what, len(rgb), width, height))
    for x, y in [(5, 5), (235, 5), (5, 315), (235, 315), (125, 165), (65, 95), (195, 255)]:
        row, column = 23 - x // 10, y // 10
        want = colour_of(truth(row, column))
        at = (y * width + x) * 3
        got = tuple(rgb[at:at + 3])
        if any(abs(g - w) > tolerance for g, w in zip(got, want)):
            fail("%s at (%d, %d) (sensor row %d, column %d, %.2f °C): %s, expected %s" %
                 (what, x, y, row, column, truth(row, column), got, want))


def metric(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    fail("no metric " + name)


def check_frames(service):
    status, headers, body = service.get("/frame.json")
    if status != 200 or headers["Content-Type"] != "application/json":
        fail("/frame.json: %d %s" % (status, headers["Content-Type"]))
    frame = json.loads(body)
    grid = frame["temperatures_c"]
    if frame["rows"] != ROWS or frame["columns"] != COLUMNS or len(grid) != ROWS or any(
            len(r) != COLUMNS for r in grid):
        fail("/frame.json is not 24 rows of 32")
    for row in range(ROWS):
        for column in range(COLUMNS):
            if abs(grid[row][column] - truth(row, column)) > 0.1:
                fail("/frame.json row %d column %d: %s, scene %.3f" %
                     (row, column, grid[row][column], truth(row, column)))
    values = [v for r in grid for v in r]
    if (frame["min_c"], frame["max_c"]) != (min(values), max(values)):
        fail("/frame.json min/max %s/%s, values give %s/%s" %
             (frame["min_c"], frame["max_c"], min(values), max(values)))
    if abs(frame["mean_c"] - sum(values) / len(values)) > 1e-6 or abs(frame["mean_c"] - 27.5) > 0.1:
        fail("/frame.json mean %s" % frame["mean_c"])
    if abs(frame["ambient_c"] - 30) > 0.5 or abs(frame["time_unix_ms"] / 1000 - time.time()) > 5:
        fail("/frame.json ambient %s, time %s" % (frame["ambient_c"], frame["time"]))
    if not frame["time"].endswith("Z") or frame["seq"] < 1:
        fail("/frame.json time %s seq %s" % (frame["time"], frame["seq"]))

    status, headers, body = service.get("/frame.csv")
    lines = body.decode().splitlines()
    if status != 200 or not headers["Content-Type"].startswith("text/csv"):
        fail("/frame.csv: %d" % status)
    comments = [l for l in lines if l.startswith("#")]
    rows = [[float(v) for v in l.split(",")] for l in lines if not l.startswith("#")]
    if len(comments) != 2 or "seq=" not in comments[1] or len(rows) != ROWS:
        fail("/frame.csv layout: %s" % lines[:3])
    seq = int(comments[1].split("seq=")[1].split()[0])
    if seq < frame["seq"]:
        fail("/frame.csv seq %d after /frame.json seq %d" % (seq, frame["seq"]))
    for row in range(ROWS):
        for column in range(COLUMNS):
            if abs(rows[row][column] - truth(row, column)) > 0.1:
                fail("/frame.csv row %d column %d: %s" % (row, column, rows[row][column]))


def check_pictures(service):
    status, headers, png = service.get("/snapshot.png")
    if status != 200 or headers["Content-Type"] != "image/png":
        fail("/snapshot.png: %d" % status)
    check_picture(decode_with_ffmpeg(["-f", "png_pipe", "-i", "pipe:0"], png), 240, 320,
                  viewer_colour, 6, "/snapshot.png")
    status, _, png = service.get("/snapshot.png?palette=iron&range=0:50")
    check_picture(decode_with_ffmpeg(["-f", "png_pipe", "-i", "pipe:0"], png), 240, 320,
                  lambda t: palette_colour("iron", t, 0.0, 50.0), 6, "/snapshot.png iron")
    status, headers, jpeg = service.get("/snapshot.jpg")
    if status != 200 or headers["Content-Type"] != "image/jpeg":
        fail("/snapshot.jpg: %d" % status)
    check_picture(decode_with_ffmpeg(["-f", "jpeg_pipe", "-i", "pipe:0"], jpeg), 240, 320,
                  viewer_colour, 16, "/snapshot.jpg")
    # ffmpeg as a client of the multipart stream, as Home Assistant and VLC are.
    frames = 8
    rgb = decode_with_ffmpeg(["-f", "mpjpeg", "-i", service.url("/stream.mjpg"),
                              "-frames:v", str(frames)])
    size = 240 * 320 * 3
    if len(rgb) != frames * size:
        fail("/stream.mjpg: ffmpeg decoded %d bytes, not %d frames" % (len(rgb), frames))
    for n in (0, frames - 1):
        check_picture(rgb[n * size:(n + 1) * size], 240, 320, viewer_colour, 16,
                      "/stream.mjpg frame %d" % n)


def check_metrics(service):
    scrapes = []
    for _ in range(2):
        status, headers, body = service.get("/metrics")
        if status != 200 or not headers["Content-Type"].startswith("text/plain; version=0.0.4"):
            fail("/metrics: %d %s" % (status, headers["Content-Type"]))
        check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
        if check.returncode != 0:
            fail("promtool check metrics: " + (check.stdout + check.stderr).decode())
        scrapes.append(body.decode())
        time.sleep(0.5)
    before, after = (metric(s, "calvendra_sensor_subpages_total") for s in scrapes)
    if not after >= before + 10:
        fail("calvendra_sensor_subpages_total went from %s to %s in 0.5 s" % (before, after))
    if metric(scrapes[1], "calvendra_sensor_ready") != 1:
        fail("the sensor is not ready")
    if abs(metric(scrapes[1], "calvendra_frame_max_celsius") - HOT) > 0.1:
        fail("calvendra_frame_max_celsius is not the scene's hottest")
    if metric(scrapes[1], 'calvendra_alarm_active{alarm="hot",kind="max"}') != 1:
        fail("the alarm on the 45 °C corner is not raised in /metrics")
    if metric(scrapes[1], 'calvendra_pictures_encoded_total{format="png"}') < 2:
        fail("the PNG snapshots were not counted")


def check_access_control():
    token = "9d0c6a2b8e4f1a3c5b7d9e0f2a4c6e8b"
    with open(os.path.join(SCRATCH, "token"), "w") as f:
        f.write(token + "\n")
    hash_ = subprocess.run(["mkpasswd", "--method=sha-512", "--stdin"], input=b"correct horse",
                           capture_output=True, check=True).stdout.decode().strip()
    config = ('[http]\nport = 0\n[http.auth]\ntoken_file = "%s"\nuser = "viewer"\n'
              'password_hash = "%s"\n' % (os.path.join(SCRATCH, "token"), hash_))
    service = Service("auth", config)
    service.wait_serving()
    # The first frame, so that allowed requests answer 200; a loaded machine
    # can take a while to start the simulated sensor.
    deadline = time.monotonic() + LOADED_MACHINE_PATIENCE
    while time.monotonic() < deadline:
        if service.get("/frame.json", {"Authorization": "Bearer " + token})[0] != 503:
            break
        time.sleep(0.05)
    good = "Basic " + base64.b64encode(b"viewer:correct horse").decode()
    bad = "Basic " + base64.b64encode(b"viewer:wrong horse").decode()
    cases = [("/snapshot.png", {}, 401), ("/healthz", {}, 200),
             ("/frame.json", {"Authorization": "Bearer " + token}, 200),
             ("/frame.json", {"Authorization": "Bearer " + token[:-1] + "0"}, 401),
             ("/", {"Authorization": good}, 200), ("/", {"Authorization": bad}, 401)]
    for path, headers, want in cases:
        status, reply_headers, _ = service.get(path, headers)
        if status != want:
            fail("auth: %s with %s: %d, not %d" % (path, headers, status, want))
        if want == 401 and not reply_headers["WWW-Authenticate"].startswith("Basic realm="):
            fail("auth: no challenge")
    service.stop()
    # A token short enough to guess is a configuration error, before anything starts.
    short = Service("short-token", '[http]\nport = 0\n[http.auth]\ntoken = "abc"\n')
    status = short.process.wait(timeout=10)
    RUNNING.remove(short)
    short.out.seek(0)
    text = short.out.read()
    if status != 64 or "calvendra.toml:4" not in text or "at least 16" not in text:
        fail("a short token: exit %d, '%s'" % (status, text.strip()))


def main():
    for tool in ("ffmpeg", "promtool", "mkpasswd"):
        if shutil.which(tool) is None:
            fail("%s is missing (scripts/packages/http.list)" % tool)
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    service = Service("gradient", '[http]\nport = 0\n[[alarm]]\nname = "hot"\nkind = "max"\n'
                      'threshold_c = 40\nhold_s = 0\n')
    service.wait_serving()
    deadline = time.monotonic() + LOADED_MACHINE_PATIENCE
    while time.monotonic() < deadline and service.get("/frame.json")[0] != 200:
        time.sleep(0.05)
    # The first frame has only one sub-page's half: wait for a full one.
    time.sleep(0.2)
    check_frames(service)
    check_pictures(service)
    check_metrics(service)
    service.stop()
    check_access_control()
    print("ok: frames match the scene, pictures decode to its colours, metrics pass promtool, "
          "access control holds")


main()
