"""A real Mosquitto broker, the real service on the simulated sensor, and a
real MQTT client, for the broker tests. Every process is started on a free
loopback port and ended by the fixture that started it."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.request

import paho.mqtt.client as paho

WEB = os.environ["CALVENDRA_WEB"]
PRELOAD = os.environ["CALVENDRA_SIM_PRELOAD"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


class Broker:
    """mosquitto with its own configuration file in `directory`."""

    def __init__(self, directory, extra="", port=None, listener_options=""):
        self.directory = directory
        self.port = port or free_port()
        self.config = os.path.join(directory, f"mosquitto-{self.port}.conf")
        # As root, mosquitto would drop to its own user, which cannot read
        # the test's private files (password file, certificates).
        user = "user root\n" if os.geteuid() == 0 else ""
        with open(self.config, "w") as f:
            f.write(f"{user}listener {self.port} 127.0.0.1\n{listener_options}"
                    "persistence false\nlog_dest stderr\n"
                    f"{extra or 'allow_anonymous true'}\n")
        self.log = open(os.path.join(directory, f"broker-{self.port}.log"), "ab")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.config],
                                        stdout=self.log, stderr=self.log)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"mosquitto ended with {self.process.returncode}")
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_until(listening, 10, "the broker to listen")
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


class Watcher:
    """A subscriber to everything, keeping (topic, payload, retained) in order."""

    def __init__(self, broker, username=None, password=None, tls=None, topic="#"):
        self.messages = []
        self.lock = threading.Lock()
        self.client = paho.Client(client_id=f"watcher-{os.getpid()}-{id(self)}",
                                  protocol=paho.MQTTv311)
        if username:
            self.client.username_pw_set(username, password)
        if tls:
            self.client.tls_set(**tls)
        self.client.on_message = self._on_message
        self.subscribed = threading.Event()
        self.client.on_subscribe = lambda *args: self.subscribed.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(topic, qos=1)
        self.client.connect("127.0.0.1", broker.port, keepalive=10)
        self.client.loop_start()
        assert self.subscribed.wait(10), "the watcher could not subscribe"

    def _on_message(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, bytes(message.payload), message.retain))

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()

    def on(self, topic):
        with self.lock:
            return [(p, r) for t, p, r in self.messages if t == topic]

    def matching(self, pattern):
        with self.lock:
            return [(t, p, r) for t, p, r in self.messages if re.fullmatch(pattern, t)]

    def wait_for(self, topic, predicate=lambda payload, retained: True, timeout=15):
        try:
            return wait_until(lambda: next((m for m in self.on(topic) if predicate(*m)), None),
                              timeout, f"a message on {topic}")
        except AssertionError as e:
            with self.lock:
                seen = sorted({t for t, _, _ in self.messages})
            raise AssertionError(f"{e}; topics seen: {seen}") from None

    def states(self, topic):
        return [json.loads(p) for p, _ in self.on(topic)]


class Service:
    """calvendra-web on the simulated sensor (preload), with a TOML file."""

    def __init__(self, directory, config="", args=(), scene="uniform:25", env=None):
        self.directory = directory
        self.config = os.path.join(directory, f"service-{free_port()}.toml")
        with open(self.config, "w") as f:
            f.write(config)
        environment = dict(os.environ, LD_PRELOAD=PRELOAD, CALVENDRA_SIM_SCENE=scene)
        environment.update(env or {})
        self.stdout_path = self.config + ".out"
        self.stderr_path = self.config + ".err"
        self.process = subprocess.Popen(
            [WEB, "--port", "0", "--config", self.config, *args],
            stdout=open(self.stdout_path, "wb"), stderr=open(self.stderr_path, "wb"),
            env=environment)
        self.http_port = None

    def output(self):
        with open(self.stdout_path, "rb") as out, open(self.stderr_path, "rb") as err:
            return out.read().decode(errors="replace") + err.read().decode(errors="replace")

    def wait_serving(self):
        def port():
            if self.process.poll() is not None:
                raise AssertionError(f"the service ended ({self.process.returncode}):\n"
                                     + self.output())
            m = re.search(r"serving http://127\.0\.0\.1:(\d+)/", self.output())
            return m and int(m.group(1))
        self.http_port = wait_until(port, 10, "the service to serve")
        return self

    def status(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http_port}/status", timeout=5) as r:
            return json.load(r)

    def metric(self, name):
        """The value of an unlabelled sample in /metrics."""
        url = f"http://127.0.0.1:{self.http_port}/metrics"
        with urllib.request.urlopen(url, timeout=5) as r:
            text = r.read().decode()
        m = re.search(rf"^{name} (\S+)$", text, re.M)
        assert m, f"{name} is not in /metrics"
        return float(m.group(1))

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode
