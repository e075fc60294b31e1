"""What the tests that start service processes share: a bounded wait that
says what it waited for, a free loopback port, and an end by SIGTERM that
falls back to SIGKILL."""

import signal
import socket
import subprocess
import time


def wait_until(predicate, timeout, what):
    """predicate()'s first true value, polled until `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(process, grace=10, stop_signal=signal.SIGTERM):
    """Ends `process` with `stop_signal`, killing it after `grace` seconds."""
    if process.poll() is None:
        process.send_signal(stop_signal)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
