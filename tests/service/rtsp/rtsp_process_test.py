#!/usr/bin/env python3
"""calvendra-web's RTSP stream on the simulated sensor, read by ffprobe and
ffmpeg as a recorder would: H.264 at the configured size and rate, 10 s
recorded whose colours match the service's own snapshot, access control from
the [http.auth] user (a password hashed by mkpasswd), the second path of
the library's own values, and refused for a wrong
one, a client that stops reading without slowing the sensor, and SIGTERM
with that client still connected.

Arguments: calvendra-web, the preload library, a scratch directory.
"""
import base64
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

WEB, PRELOAD, SCRATCH = (os.path.abspath(a) for a in sys.argv[1:4])
PATIENCE = 60  # seconds a start-up may take on a machine busy with other tests
SUBPAGES_PER_SECOND = 32  # refresh_rate 6
FULL_FRAMES_PER_SECOND = SUBPAGES_PER_SECOND // 2
WIDTH, HEIGHT = 480, 640  # scale 2 of the 240x320 portrait picture
RUNNING = []


def fail(message):
    print("FAIL: " + message)
    for process in RUNNING:
        process.kill()
    sys.exit(1)


def start_service(password_hash):
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    config = os.path.join(SCRATCH, "calvendra.toml")
    with open(config, "w") as f:
        f.write("""[sensor]
refresh_rate = 6
[http]
port = 0
[http.auth]
user = "viewer"
password_hash = "%s"
[rtsp]
enabled = true
port = 0
scale = 2
encoder = "x264"
raw_path = "/thermal-raw"
[announce]
enabled = false
""" % password_hash)
    # Appending: the service writes at the end whatever this process seeks to
    # when it reads the file back (the two share one file offset).
    open(os.path.join(SCRATCH, "out.txt"), "w").close()
    out = open(os.path.join(SCRATCH, "out.txt"), "a+")
    env = dict(os.environ, LD_PRELOAD=PRELOAD, CALVENDRA_SIM_SCENE="gradient:45:10")
    process = subprocess.Popen([WEB, "--config", config], stdout=out, stderr=subprocess.STDOUT,
                               env=env, cwd=SCRATCH)
    RUNNING.append(process)
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        out.seek(0)
        text = out.read()
        http = re.search(r"serving http://127\.0\.0\.1:(\d+)/", text)
        rtsp = re.search(r"streaming rtsp://127\.0\.0\.1:(\d+)/thermal", text)
        if http and rtsp:
            return process, int(http.group(1)), int(rtsp.group(1)), out
        if process.poll() is not None:
            fail("calvendra-web ended: " + text)
        time.sleep(0.05)
    fail("no serving and streaming lines")


def http_get(port, path):
    credentials = base64.b64encode(b"viewer:secret").decode()
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                     headers={"Authorization": "Basic " + credentials})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.read()


def sensor_seq(port):
    text = http_get(port, "/metrics").decode()
    match = re.search(r"^calvendra_sensor_subpages_total (\S+)$", text, re.M)
    if not match:
        fail("no calvendra_sensor_subpages_total in /metrics")
    return float(match.group(1))


def probe(url):
    result = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams",
                             "v:0", "-show_entries", "stream=codec_name,width,height,r_frame_rate",
                             "-of", "csv=p=0", url], capture_output=True, text=True, timeout=30)
    return result.returncode, result.stdout.strip(), result.stderr


def decode_png(png):
    result = subprocess.run(["ffmpeg", "-v", "error", "-f", "png_pipe", "-i", "pipe:0", "-f",
                             "rawvideo", "-pix_fmt", "rgb24", "pipe:1"], input=png,
                            capture_output=True, timeout=30)
    if result.returncode != 0:
        fail("ffmpeg could not read the snapshot: " + result.stderr.decode(errors="replace"))
    return result.stdout


def block_means(rgb, blocks=8):
    """The mean colour of each of blocks x blocks tiles: what a recorder's
    picture shows, with the codec's pixel-level ringing averaged out."""
    means = []
    bw, bh = WIDTH // blocks, HEIGHT // blocks
    for by in range(blocks):
        for bx in range(blocks):
            sums = [0, 0, 0]
            for y in range(by * bh, (by + 1) * bh, 4):
                row = y * WIDTH * 3
                for x in range(bx * bw, (bx + 1) * bw, 4):
                    at = row + x * 3
                    for k in range(3):
                        sums[k] += rgb[at + k]
            count = ((bh + 3) // 4) * ((bw + 3) // 4)
            means.append(tuple(s / count for s in sums))
    return means


def check_recording(rtsp_url, http_port):
    recording = os.path.join(SCRATCH, "ten-seconds.rgb")
    result = subprocess.run(["ffmpeg", "-v", "error", "-y", "-rtsp_transport", "tcp", "-i", rtsp_url,
                             "-t", "10", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", recording],
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        fail("ffmpeg could not record 10 s: " + result.stderr)
    frame_size = WIDTH * HEIGHT * 3
    size = os.path.getsize(recording)
    frames = size // frame_size
    if size % frame_size or not 0.8 * 10 * FULL_FRAMES_PER_SECOND <= frames <= 1.2 * 10 * FULL_FRAMES_PER_SECOND:
        fail("10 s recorded as %d frames (%d bytes), expected about %d" %
             (frames, size, 10 * FULL_FRAMES_PER_SECOND))
    with open(recording, "rb") as f:
        f.seek((frames - 1) * frame_size)
        last = f.read(frame_size)
    snapshot = decode_png(http_get(http_port, "/snapshot.png?scale=20&smooth=true"))
    if len(snapshot) != frame_size:
        fail("the snapshot is not %dx%d" % (WIDTH, HEIGHT))
    worst = 0.0
    for got, want in zip(block_means(last), block_means(snapshot)):
        worst = max(worst, max(abs(g - w) for g, w in zip(got, want)))
    # H.264 at 1 Mbit/s moves a smooth gradient's tile means by a few levels.
    if worst > 8:
        fail("the recording's colours differ from /snapshot.png by up to %.1f levels" % worst)
    print("recorded %d frames in 10 s; colours within %.1f levels of the snapshot" % (frames, worst))


class StalledClient:
    """Plays the stream over TCP, then reads nothing more."""

    def __init__(self, port):
        self.base = "rtsp://viewer:secret@127.0.0.1:%d/thermal" % port
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", port))
        self.auth = "Authorization: Basic " + base64.b64encode(b"viewer:secret").decode() + "\r\n"

    def request(self, text):
        self.sock.sendall((text + self.auth + "\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = self.sock.recv(1)
            if not chunk:
                fail("the server closed the stalled client's connection early")
            answer += chunk
        head = answer.decode()
        length = re.search(r"Content-Length: (\d+)", head)
        if length:
            body = int(length.group(1))
            while body > 0:
                body -= len(self.sock.recv(body))
        return head

    def play(self):
        url = self.base.replace("viewer:secret@", "")
        self.request("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n" % url)
        setup = self.request("SETUP %s/stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" % url)
        session = re.search(r"Session: ([^;\r]+)", setup)
        if not session:
            fail("no session: " + setup)
        play = self.request("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n" % (url, session.group(1)))
        if not play.startswith("RTSP/1.0 200"):
            fail("PLAY: " + play)


def sensor_rate(http_port, seconds=4):
    first = sensor_seq(http_port)
    began = time.monotonic()
    time.sleep(seconds)
    return (sensor_seq(http_port) - first) / (time.monotonic() - began)


def main():
    hashed = subprocess.run(["mkpasswd", "-m", "sha-512", "secret"], capture_output=True, text=True,
                            check=True).stdout.strip()
    process, http_port, rtsp_port, out = start_service(hashed)
    url = "rtsp://viewer:secret@127.0.0.1:%d/thermal" % rtsp_port

    status, seen, errors = probe(url)
    want = "h264,%d,%d,%d/1" % (WIDTH, HEIGHT, FULL_FRAMES_PER_SECOND)
    if status != 0 or seen != want:
        fail("ffprobe saw %r (status %d, %s), expected %r" % (seen, status, errors, want))
    status, seen, errors = probe(url + "-raw")
    if status != 0 or seen != want:
        fail("the library's values at /thermal-raw: %r (%s)" % (seen, errors))
    for wrong in ("viewer:wrong@", "intruder:secret@", ""):
        status, seen, errors = probe("rtsp://%s127.0.0.1:%d/thermal" % (wrong, rtsp_port))
        if status == 0 or "401" not in errors:
            fail("%r was let in: %r %s" % (wrong or "no password", seen, errors))

    check_recording(url, http_port)

    alone = sensor_rate(http_port)
    stalled = StalledClient(rtsp_port)
    stalled.play()
    beside = sensor_rate(http_port)
    if beside < 0.9 * SUBPAGES_PER_SECOND or beside < 0.9 * alone:
        fail("the sensor slowed from %.1f to %.1f sub-pages/s with a stalled client" % (alone, beside))
    status, seen, errors = probe(url)
    if seen != want:
        fail("a second player beside the stalled one saw %r: %s" % (seen, errors))
    print("sub-pages/s: %.1f alone, %.1f with a stalled client" % (alone, beside))

    process.terminate()
    try:
        status = process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        fail("no exit within 15 s of SIGTERM with a stalled RTSP client")
    RUNNING.remove(process)
    if status != 0:
        out.seek(0)
        fail("exit status %d on SIGTERM: %s" % (status, out.read()))
    print("rtsp process test: passed")


main()
