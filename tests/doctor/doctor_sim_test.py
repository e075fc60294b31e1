"""calvendra-tool doctor end to end: the real program on the simulated sensor
(the preload library behind /dev/i2c-1, faults from CALVENDRA_SIM_*), and on
fake system trees, each run read back from its --json report.

Environment: DOCTOR_TOOL (calvendra-tool), DOCTOR_PRELOAD (the preload library).
"""
import json
import os
import shutil
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest

TOOL = os.path.abspath(os.environ["DOCTOR_TOOL"])
PRELOAD = os.path.abspath(os.environ["DOCTOR_PRELOAD"])
SYSTEM_FONT = Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")


@pytest.fixture(scope="module")
def display():
    """A private X server for the display checks, ended with the module."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "320x240x24"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    assert number, "Xvfb did not start"
    yield ":" + number
    server.terminate()
    server.wait(timeout=10)


@pytest.fixture
def scratch():
    """A folder that other users may read too (the permission case runs as nobody)."""
    path = Path(tempfile.mkdtemp(prefix="calvendra-doctor-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path)


def board_tree(root, clock_hz=1_000_000):
    """A board's system tree with i2c-dev loaded, bus 1 at clock_hz and a KMS device."""
    (root / "sys/module/i2c_dev").mkdir(parents=True)
    node = root / "sys/class/i2c-adapter/i2c-1/of_node"
    node.mkdir(parents=True)
    (node / "clock-frequency").write_bytes(struct.pack(">I", clock_hz))
    (root / "sys/class/i2c-adapter/i2c-1/name").write_text("bcm2835 (i2c@7e804000)\n")
    (root / "dev/dri").mkdir(parents=True)
    (root / "dev/dri/card0").write_bytes(b"")
    (root / "dev/i2c-1").write_bytes(b"")
    return root


def run_doctor(workdir, args, env_extra=None, prefix=(), timeout=60):
    """Runs the doctor from workdir (where the viewer's font would be); returns
    the exit status and the parsed report by check id."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("CALVENDRA_")}
    env.pop("SDL_VIDEODRIVER", None)
    env.update(env_extra or {})
    done = subprocess.run([*prefix, TOOL, "doctor", "--json", *args], cwd=workdir, env=env,
                          capture_output=True, text=True, timeout=timeout)
    report = json.loads(done.stdout)
    checks = {c["id"]: c for c in report["checks"]}
    assert report["exit_status"] == done.returncode
    return done.returncode, checks


def simulated(scratch, display, sim_env, clock_hz=1_000_000, seconds="1"):
    root = board_tree(scratch / "root", clock_hz)
    workdir = scratch / "work"
    (workdir / "Source").mkdir(parents=True)
    if SYSTEM_FONT.exists():
        (workdir / "Source/Alibaba-PuHuiTi-Medium.ttf").symlink_to(SYSTEM_FONT)
    env = {"LD_PRELOAD": PRELOAD, "DISPLAY": display, "ASAN_OPTIONS": "verify_asan_link_order=0",
           **sim_env}
    return run_doctor(workdir, ["--root", str(root), "--device", "/dev/i2c-1", "--seconds", seconds],
                      env)


# Timing depends on the host's load: on a busy machine the simulator's bus
# waits wake late, so the rate and the read time may warn but never fail.
HOST_TIMING = {"rate", "read-time"}


def test_healthy_set_up_passes(scratch, display):
    status, checks = simulated(scratch, display, {}, seconds="2")
    assert status == 0
    for check in checks.values():
        allowed = {"pass", "warn"} if check["id"] in HOST_TIMING else {"pass"}
        if check["id"] == "font" and not SYSTEM_FONT.exists():
            allowed = {"warn"}
        if check["id"] == "announcement":  # the machine's own Avahi, if any
            allowed = {"pass", "warn"}
        assert check["verdict"] in allowed, check
        assert (check["fix"] == "") == (check["verdict"] == "pass"), check
    assert "64.0" in checks["bus-clock"]["detail"]


# Each fault of the simulated sensor: the check that must catch it, its
# verdict(s), words its detail or fix must carry, and the exit status.
FAULTS = [
    ("absent device", {"CALVENDRA_SIM_FAULTS": "absent"}, 1_000_000,
     "bus-device", {"fail"}, "does not exist", 1),
    ("every transfer refused", {"CALVENDRA_SIM_FAULTS": "refuse-every=1"}, 1_000_000,
     "sensor", {"fail"}, "refused (EIO", 1),
    ("some transfers refused", {"CALVENDRA_SIM_FAULTS": "refuse-every=40"}, 1_000_000,
     "failed-reads", {"warn", "fail"}, "pull-ups", None),
    ("100 kHz bus", {"CALVENDRA_SIM_BUS_HZ": "100000"}, 100_000,
     "bus-clock", {"warn"}, "dtparam=i2c_arm_baudrate=1000000", 0),
    ("set fast, runs at 100 kHz", {"CALVENDRA_SIM_BUS_HZ": "100000"}, 1_000_000,
     "bus-clock", {"warn"}, "slower than it is set", 0),
    ("adjacent deviating pixels", {"CALVENDRA_SIM_BROKEN": "100,101"}, 1_000_000,
     "extraction", {"warn"}, "status -6", 0),
    ("zero EEPROM", {"CALVENDRA_SIM_FAULTS": "eeprom-zeros"}, 1_000_000,
     "eeprom", {"fail"}, "only zeros", 1),
    ("corrupted pixel data", {"CALVENDRA_SIM_FAULTS": "invalid-pixel=3"}, 1_000_000,
     "invalid-frames", {"fail"}, "pull-ups", 1),
    ("corrupted auxiliary data", {"CALVENDRA_SIM_FAULTS": "invalid-aux=3"}, 1_000_000,
     "auxiliary-data", {"fail"}, "rejected", 1),
]


@pytest.mark.parametrize("name,sim_env,clock_hz,check_id,verdicts,words,exit_status", FAULTS,
                         ids=[f[0] for f in FAULTS])
def test_fault_gives_its_own_line_and_fix(scratch, display, name, sim_env, clock_hz, check_id,
                                          verdicts, words, exit_status):
    status, checks = simulated(scratch, display, sim_env, clock_hz)
    check = checks[check_id]
    assert check["verdict"] in verdicts, check
    assert check["fix"], check
    assert words in check["detail"] + " " + check["fix"], check
    if exit_status is not None:
        assert status == exit_status


def test_deviating_pixels_by_row_and_column(scratch, display):
    _, checks = simulated(scratch, display, {"CALVENDRA_SIM_BROKEN": "100",
                                             "CALVENDRA_SIM_OUTLIERS": "300"})
    assert checks["extraction"]["verdict"] == "pass"
    assert checks["deviating-pixels"]["detail"].startswith(
        "broken: pixel 100 (row 3, column 4); outliers: pixel 300 (row 9, column 12)")


def test_deadline_holds_on_a_stalled_sensor(scratch, display):
    # Data-ready never rises again after half a second: the doctor must
    # come back on its own (the run's time-out is only a guard) and say so.
    status, checks = simulated(scratch, display, {"CALVENDRA_SIM_FAULTS": "stall=0.5+600"})
    assert status == 1
    assert checks["data-ready"]["verdict"] == "fail"
    assert "stopped raising data-ready" in checks["data-ready"]["detail"]


def test_fake_tree_driver_bound_clock_in_device_tree_no_i2c_dev(scratch):
    root = scratch / "root"
    dt = root / "proc/device-tree"
    (dt / "aliases").mkdir(parents=True)
    (dt / "aliases/i2c1").write_bytes(b"/soc/i2c@7e804000\0")
    (dt / "soc/i2c@7e804000").mkdir(parents=True)
    (dt / "soc/i2c@7e804000/clock-frequency").write_bytes(struct.pack(">I", 400_000))
    drivers = root / "sys/bus/i2c/drivers/thermal-array"
    drivers.mkdir(parents=True)
    device = root / "sys/bus/i2c/devices/1-0033"
    device.mkdir(parents=True)
    (device / "driver").symlink_to("../../../../bus/i2c/drivers/thermal-array")
    (root / "dev").mkdir()
    (root / "dev/i2c-1").write_bytes(b"")
    status, checks = run_doctor(scratch, [], {"CALVENDRA_DOCTOR_ROOT": str(root)})
    assert status == 1
    assert checks["i2c-dev"]["verdict"] == "fail"
    assert checks["address"]["verdict"] == "fail"
    assert "thermal-array" in checks["address"]["detail"]
    assert "/sys/bus/i2c/drivers/thermal-array/unbind" in checks["address"]["fix"]
    assert checks["bus-clock"]["detail"].startswith("400 kHz set in the device tree")
    assert "dtparam=i2c_arm_baudrate=1000000" in checks["bus-clock"]["fix"]


def test_device_without_permission(scratch):
    root = board_tree(scratch / "root")
    node = root / "dev/i2c-1"
    prefix = ()
    if os.geteuid() == 0:
        # Root opens anything: the check runs as nobody against a node that
        # only root's group may open.
        node.chmod(0o660)
        prefix = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    else:
        node.chmod(0o000)
    status, checks = run_doctor(scratch, ["--root", str(root)], prefix=prefix)
    assert status == 1
    permission = checks["permission"]
    assert permission["verdict"] == "fail", permission
    assert "may not open" in permission["detail"]
    assert "usermod -aG" in permission["fix"] or "60-i2c.rules" in permission["fix"]
    assert checks["bus-device"]["verdict"] == "pass"
