"""A real Mosquitto broker, the real service on the simulated sensor, and a
real MQTT client, for the broker tests. Every process is started on a free
loopback port and ended by the fixture that started it."""

import json
import os
import re
import socket
import subprocess
import threading
import urllib.request

import paho.mqtt.client as paho
from service_harness import free_port, stop_process, wait_until

WEB = os.environ["CALVENDRA_WEB"]
PRELOAD = os.environ["CALVENDRA_SIM_PRELOAD"]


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
        if self.process:
            stop_process(self.process, grace=5)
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
        stop_process(self.process)
        return self.process.returncode


class AckHoldingProxy:
    """A TCP relay between the service and the broker that reads the MQTT
    packets going through it and, while `hold` is set, keeps back what the
    broker sends, acknowledgements included. It counts the service's QoS 1
    PUBLISH packets and the PUBACKs it let through, and the most that were
    unacknowledged at once."""

    def __init__(self, broker):
        self.broker = broker
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.hold = threading.Event()
        self.closing = threading.Event()
        self.published = 0  # QoS 1 PUBLISH packets from the service
        self.acked = 0      # PUBACKs passed to it
        self.most_unacked = 0
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def unacked(self):
        with self.lock:
            return self.published - self.acked

    def start_holding(self):
        with self.lock:
            self.most_unacked = self.published - self.acked
        self.hold.set()

    def release(self):
        self.hold.clear()

    def _accept(self):
        while not self.closing.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.broker.port))
            self.sockets += [client, upstream]
            threading.Thread(target=self._relay, args=(client, upstream, self._from_service),
                             daemon=True).start()
            threading.Thread(target=self._relay, args=(upstream, client, self._from_broker),
                             daemon=True).start()

    @staticmethod
    def _packets(buffer):
        """Whole packets at the start of `buffer`: (first byte, length) each."""
        at, found = 0, []
        while at + 2 <= len(buffer):
            length, shift, i = 0, 0, at + 1
            while i < len(buffer):
                length |= (buffer[i] & 0x7F) << shift
                shift += 7
                i += 1
                if not buffer[i - 1] & 0x80:
                    break
            else:
                break
            if i + length > len(buffer):
                break
            found.append((buffer[at], i + length - at))
            at = i + length
        return found, at

    def _from_service(self, first_byte):
        if first_byte >> 4 == 3 and (first_byte >> 1) & 3 == 1:
            with self.lock:
                self.published += 1
                self.most_unacked = max(self.most_unacked, self.published - self.acked)

    def _from_broker(self, first_byte):
        if first_byte >> 4 == 4:
            with self.lock:
                self.acked += 1

    def _relay(self, source, sink, count):
        buffer = b""
        source.settimeout(0.05)
        while not self.closing.is_set():
            try:
                data = source.recv(65536)
                if not data:
                    break
                buffer += data
            except socket.timeout:
                pass
            except OSError:
                break
            # What the broker says waits while held; the service's packets go on.
            if count == self._from_broker and self.hold.is_set():
                continue
            packets, end = self._packets(buffer)
            for first_byte, _ in packets:
                count(first_byte)
            try:
                sink.sendall(buffer[:end])
            except OSError:
                break
            buffer = buffer[end:]
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        self.closing.set()
        self.listener.close()
        for s in self.sockets:
            s.close()
