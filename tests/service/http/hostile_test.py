"""calvendra-web as a process on the simulated sensor, probed over real
sockets as a hostile client would: requests whose framing two parsers could
read differently, targets too long, odd input echoed back; and as a monitor
would during a sensor stall; and on "::" from IPv4 and IPv6."""

import json
import os
import re
import socket
import subprocess
import time

import pytest
from service_harness import stop_process, wait_until

WEB = os.environ["CALVENDRA_WEB"]
PRELOAD = os.environ["CALVENDRA_SIM_PRELOAD"]


class Service:
    def __init__(self, directory, config="", env=None):
        path = os.path.join(directory, "service.toml")
        with open(path, "w") as f:
            f.write(config)
        os.chmod(path, 0o600)
        self.log = os.path.join(directory, "service.log")
        environment = dict(os.environ, LD_PRELOAD=PRELOAD, CALVENDRA_SIM_SCENE="uniform:25")
        environment.update(env or {})
        self.process = subprocess.Popen([WEB, "--port", "0", "--config", path],
                                        stdout=open(self.log, "wb"), stderr=subprocess.STDOUT,
                                        env=environment)

        def port():
            if self.process.poll() is not None:
                raise AssertionError(f"the service ended: {self.output()}")
            m = re.search(r"serving http://\S+:(\d+)/", self.output())
            return m and int(m.group(1))
        self.port = wait_until(port, 20, "the service to serve")

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        stop_process(self.process)


@pytest.fixture
def service(tmp_path):
    started = []

    def start(*args, **kwargs):
        s = Service(str(tmp_path), *args, **kwargs)
        started.append(s)
        return s
    yield start
    for s in started:
        s.stop()


def exchange(port, request, host="127.0.0.1", family=socket.AF_INET, body_after=None):
    """Sends `request`, reads the whole answer (the server closes after an
    error); `body_after` is sent only if the server has not answered yet."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect((host, port))
        s.sendall(request)
        if body_after is not None:
            time.sleep(0.2)
            try:
                s.sendall(body_after)
            except OSError:
                pass  # already answered and closed: what is wanted
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except (ConnectionResetError, socket.timeout):
            pass
    head, _, body = answer.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head else 0
    return status, head.decode(errors="replace"), body


def get(target, extra=""):
    return f"GET {target} HTTP/1.1\r\nHost: x\r\n{extra}Connection: close\r\n\r\n".encode()


def test_requests_two_parsers_could_read_differently_are_refused(service):
    s = service()
    cases = [
        ("two different lengths", get("/healthz", "Content-Length: 0\r\nContent-Length: 5\r\n"),
         400),
        ("length beside chunking",
         get("/healthz", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), 400),
        ("a chunked body", get("/frame.json", "Transfer-Encoding: chunked\r\n"), 413),
        ("a 20 KB query", get("/frame.json?raw=1&" + "x" * 20000), 414),
        ("a long path and query together",
         get("/snapshot.png?palette=" + "a" * 1500 + "&range=" + "b" * 1000), 414),
        ("plain", get("/healthz"), 200),
    ]
    for name, request, wanted in cases:
        # A chunked body of 1 MiB follows, unless the answer came first.
        status, head, _ = exchange(s.port, request,
                                   body_after=b"100000\r\n" + b"z" * (1 << 20) + b"\r\n0\r\n\r\n"
                                   if b"chunked" in request else None)
        assert status == wanted, f"{name}: {status}\n{head}"


def test_errors_echo_only_a_short_escaped_piece(service):
    s = service()
    value = "%C3%A9%27" + "q" * 1500  # é, a quote, then much more
    status, _, body = exchange(s.port, get("/snapshot.png?palette=" + value))
    assert status == 400
    text = body.decode()
    assert len(text) < 400, text
    assert "'\\xc3\\xa9\\x27qqq" in text and "q" * 60 not in text and "'..." in text, text
    status, _, body = exchange(s.port, get("/metrics?" + "n" * 1500 + "=1"))
    assert status == 400 and len(body) < 200 and "n" * 60 not in body.decode(), body


def http_text(port, target):
    status, _, body = exchange(port, get(target))
    return status, body.decode()


def test_a_stall_shows_in_healthz_frame_json_and_status(service):
    s = service(env={"CALVENDRA_SIM_FAULTS": "stall=2+4"})
    wait_until(lambda: http_text(s.port, "/healthz") == (200, "ok\n"), 10, "healthz ok")
    fresh = json.loads(http_text(s.port, "/frame.json")[1])
    assert fresh["age_ms"] < 1000, fresh["age_ms"]
    status = json.loads(http_text(s.port, "/status")[1])
    assert status["sensorStatus"] == "ok" and status["frameAgeMs"] < 1000, status

    stalled = wait_until(lambda: (lambda r: r[0] == 503 and r)(http_text(s.port, "/healthz")),
                         10, "healthz to say 503 during the stall")
    assert re.fullmatch(r"stalled: no sub-page from the sensor for \d+\.\d s\n", stalled[1]), \
        stalled
    old = json.loads(http_text(s.port, "/frame.json")[1])
    assert old["age_ms"] > 1000 and old["seq"] >= fresh["seq"], old
    status = json.loads(http_text(s.port, "/status")[1])
    assert status["sensorStatus"] == "stalled" and status["frameAgeMs"] > 1000, status
    # sensorStatus stays "ok" while healthy, whichever sub-page came last.
    wait_until(lambda: http_text(s.port, "/healthz") == (200, "ok\n"), 15, "healthz ok again")
    said = {json.loads(http_text(s.port, "/status")[1])["sensorStatus"] for _ in range(20)}
    assert said == {"ok"}, said


def test_listen_on_any_ipv6_address_takes_ipv4_too(service):
    s = service('[http]\nlisten = "::"\n')
    assert "on IPv6 and IPv4 alike" in s.output(), s.output()
    assert exchange(s.port, get("/healthz"))[0] in (200, 503)
    assert exchange(s.port, get("/healthz"), host="::1", family=socket.AF_INET6)[0] in (200, 503)
