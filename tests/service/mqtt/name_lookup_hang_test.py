"""SIGTERM while the broker's name is being looked up and the resolver never
answers: the service still ends at once and cleanly. Runs inside its own
network and mount namespace (name_lookup_hang.sh), where /etc/resolv.conf
points at a server on loopback that takes every query and answers none."""

import os
import signal
import socket
import subprocess
import tempfile
import threading

import pytest

from mqtt_harness import Service, wait_until

# The resolver would wait 2 x 30 s for an answer: far beyond any bound below.
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n"


def bind_over(path, text, directory):
    replacement = os.path.join(directory, os.path.basename(path))
    with open(replacement, "w") as f:
        f.write(text)
    subprocess.run(["mount", "--bind", replacement, path], check=True)


class SilentResolver:
    """Takes DNS queries on 127.0.0.1:53 (UDP) and never answers them."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 53))
        self.socket.settimeout(0.2)
        self.queries = 0
        self.running = True
        self.thread = threading.Thread(target=self._take, daemon=True)
        self.thread.start()

    def _take(self):
        while self.running:
            try:
                self.socket.recvfrom(512)
                self.queries += 1
            except socket.timeout:
                pass

    def close(self):
        self.running = False
        self.thread.join()
        self.socket.close()


@pytest.fixture(scope="module")
def hanging_resolver():
    """This namespace's resolver: a server on loopback that never answers."""
    assert os.getuid() == 0, "run through name_lookup_hang.sh"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory() as directory:
        bind_over("/etc/resolv.conf", RESOLV_CONF, directory)
        bind_over("/etc/nsswitch.conf", "hosts: files dns\n", directory)
        resolver = SilentResolver()
        try:
            yield directory, resolver
        finally:
            resolver.close()
            for path in ("/etc/resolv.conf", "/etc/nsswitch.conf"):
                subprocess.run(["umount", path], check=True)


# Plain: the service's own look-up. TLS: libmosquitto's, on the connect's
# thread (the certificate is checked against the name); the CA file is only
# read once connected, so any readable file does here.
@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_sigterm_during_a_hanging_name_look_up_ends_the_service_at_once(hanging_resolver, tls):
    directory, resolver = hanging_resolver
    queries = resolver.queries
    ca = f'ca_file = "{os.path.join(directory, "resolv.conf")}"\n' if tls else ""
    service = Service(directory, '[mqtt]\nbroker = "broker.lookup-hangs.test"\n'
                                 f'name = "Bench cam"\n{ca}')
    try:
        service.wait_serving()
        wait_until(lambda: resolver.queries > queries, 10,
                   "the look-up of the broker to reach the resolver")
        service.signal(signal.SIGTERM)
        code = service.process.wait(5)
    finally:
        service.stop()
    assert code == 0, service.output()
    # The publisher's thread ended (its last line) rather than being left
    # behind in the look-up; the time it takes is scripts/measure-mqtt's.
    assert "mqtt: 0 state messages sent" in service.output(), service.output()
