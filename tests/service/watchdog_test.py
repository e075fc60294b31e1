#!/usr/bin/env python3
"""calvendra-web under the systemd notify protocol, on the simulated sensor
(through the preload): READY=1 once it serves, WATCHDOG=1 while sub-pages
arrive, none once the sensor stops raising data-ready, STOPPING=1 on SIGTERM.

The test plays systemd's part: it owns the notification socket and passes
NOTIFY_SOCKET and WATCHDOG_USEC as systemd does.
Arguments: calvendra-web, the preload library."""
import os
import socket
import subprocess
import sys
import tempfile
import time

web, preload = sys.argv[1], sys.argv[2]
WATCHDOG_USEC = 400_000
STALL_FROM = 2.0  # seconds after the sensor powers up


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


with tempfile.TemporaryDirectory() as scratch:
    path = os.path.join(scratch, "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(0.1)
    env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC=str(WATCHDOG_USEC),
               LD_PRELOAD=preload, CALVENDRA_SIM_SCENE="uniform:30",
               CALVENDRA_SIM_FAULTS=f"stall={STALL_FROM}+1000")
    env.pop("WATCHDOG_PID", None)
    started = time.monotonic()
    service = subprocess.Popen([web, "--port", "0"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    messages = []  # (seconds since start, message)
    try:
        while time.monotonic() - started < STALL_FROM + 2.0:
            try:
                data = sock.recv(4096).decode()
            except socket.timeout:
                continue
            for line in data.split("\n"):
                messages.append((time.monotonic() - started, line))
        service.terminate()
        service.wait(timeout=10)
        while True:
            try:
                messages.append((time.monotonic() - started, sock.recv(4096).decode()))
            except socket.timeout:
                break
    finally:
        if service.poll() is None:
            service.kill()
    lines = [m for _, m in messages]
    if "READY=1" not in lines:
        fail(f"no READY=1 in {lines[:5]}")
    ready_at = next(t for t, m in messages if m == "READY=1")
    feeds = [t for t, m in messages if m == "WATCHDOG=1"]
    # While the sensor measures: fed about every half interval.
    early = [t for t in feeds if t < STALL_FROM - 0.5]
    if len(early) < 2:
        fail(f"the watchdog was not fed while sub-pages arrived: {feeds}")
    # The preload powers the sensor up at the service's first bus access, a
    # little after the process starts; a second after the stall no feed comes.
    late = [t for t in feeds if t > STALL_FROM + 1.0]
    if late:
        fail(f"the watchdog was fed after the sensor stopped: {late}")
    if not any(m.startswith("STATUS=") for m in lines):
        fail("no STATUS line")
    if "STOPPING=1" not in lines:
        fail("no STOPPING=1 on SIGTERM")
    if service.returncode != 0:
        fail(f"exit status {service.returncode} after SIGTERM: {service.stderr.read()}")
    print(f"ok: ready after {ready_at:.2f} s, {len(early)} feeds before the stall, "
          f"none after it, STOPPING=1, status 0")
