"""calvendra-tool doctor end to end: the real program on the simulated sensor
(the preload library behind /dev/i2c-1, faults from CALVENDRA_SIM_*), and on
fake system trees, each run read back from its --json report.

Environment: DOCTOR_TOOL (calvendra-tool), DOCTOR_PRELOAD (the preload library),
DOCTOR_PYTHONPATH (where the build puts the Python package, for the shared
calibration verdict).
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


def doctor_process(workdir, args, env_extra=None, prefix=(), timeout=60):
    """The doctor run from workdir (where the viewer's font would be), without
    a display unless env_extra gives one."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("CALVENDRA_")}
    for name in ("SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"):
        env.pop(name, None)
    env.update(env_extra or {})
    return subprocess.run([*prefix, TOOL, "doctor", *args], cwd=workdir, env=env,
                          capture_output=True, text=True, timeout=timeout)


def run_doctor_report(workdir, args, env_extra=None, prefix=(), timeout=60):
    """The exit status, the whole --json report and its checks by id."""
    done = doctor_process(workdir, ["--json", *args], env_extra, prefix, timeout)
    report = json.loads(done.stdout)
    assert report["schema_version"] == 2
    assert report["exit_status"] == done.returncode
    checks = {c["id"]: c for c in report["checks"]}
    for check in checks.values():
        assert set(check["fix"]) == {"text", "commands"}, check
    return done.returncode, report, checks


def run_doctor(workdir, args, env_extra=None, prefix=(), timeout=60):
    """The exit status and the parsed report by check id."""
    status, _, checks = run_doctor_report(workdir, args, env_extra, prefix, timeout)
    return status, checks


def fix_of(check):
    """A check's fix as one text: the sentence, then each command on a line."""
    return "\n".join([check["fix"]["text"], *check["fix"]["commands"]]).strip()


def simulated_args(scratch, display, sim_env, clock_hz=1_000_000, seconds="1"):
    """The doctor's working folder, arguments and environment on the simulated sensor."""
    root = board_tree(scratch / "root", clock_hz)
    workdir = scratch / "work"
    (workdir / "Source").mkdir(parents=True)
    if SYSTEM_FONT.exists():
        (workdir / "Source/Alibaba-PuHuiTi-Medium.ttf").symlink_to(SYSTEM_FONT)
    env = {"LD_PRELOAD": PRELOAD, "ASAN_OPTIONS": "verify_asan_link_order=0", **sim_env}
    if display:
        env["DISPLAY"] = display
    return workdir, ["--root", str(root), "--device", "/dev/i2c-1", "--seconds", seconds], env


def simulated(scratch, display, sim_env, clock_hz=1_000_000, seconds="1"):
    return run_doctor(*simulated_args(scratch, display, sim_env, clock_hz, seconds))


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
        assert check["verdict"] in allowed, check
        assert (fix_of(check) == "") == (check["verdict"] == "pass"), check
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
    assert fix_of(check), check
    assert words in check["detail"] + " " + fix_of(check), check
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
    assert "/sys/bus/i2c/drivers/thermal-array/unbind" in fix_of(checks["address"])
    assert checks["bus-clock"]["detail"].startswith("400 kHz set in the device tree")
    assert "dtparam=i2c_arm_baudrate=1000000" in fix_of(checks["bus-clock"])
    assert checks["bus-clock"]["fix"]["commands"] == [
        "echo dtparam=i2c_arm_baudrate=1000000 | sudo tee -a /boot/firmware/config.txt",
        "sudo reboot"]
    assert checks["i2c-dev"]["fix"]["commands"] == [
        "sudo modprobe i2c-dev", "echo i2c-dev | sudo tee /etc/modules-load.d/i2c-dev.conf"]


RULE = "60-calvendra-i2c.rules"
EXAMPLES = "usr/share/doc/calvendra/examples"
RULE_LINE = 'SUBSYSTEM=="i2c-dev", KERNEL=="i2c-[0-9]*", GROUP="i2c", MODE="0660"'
APPLY = ["sudo systemd-sysusers", "sudo udevadm control --reload",
         "sudo udevadm trigger --subsystem-match=i2c-dev"]
# Where the project's udev rule and sysusers file are on the board, and the
# commands that give the bus devices the group i2c with them.
ACCESS_FILES = [
    ("installed in place", {"usr/lib/udev/rules.d/" + RULE: RULE_LINE,
                            "usr/lib/sysusers.d/calvendra-i2c.conf": "g i2c - -"},
     APPLY),
    ("as examples", {EXAMPLES + "/" + RULE: RULE_LINE,
                     EXAMPLES + "/calvendra-i2c.sysusers.conf": "g i2c - -"},
     ["sudo cp /usr/share/doc/calvendra/examples/calvendra-i2c.sysusers.conf "
      "/etc/sysusers.d/calvendra-i2c.conf", "sudo systemd-sysusers",
      "sudo cp /usr/share/doc/calvendra/examples/60-calvendra-i2c.rules /etc/udev/rules.d/",
      *APPLY[1:]]),
    ("not installed", {},
     ["echo 'g i2c - -' | sudo tee /etc/sysusers.d/calvendra-i2c.conf", "sudo systemd-sysusers",
      f"echo '{RULE_LINE}' | sudo tee /etc/udev/rules.d/{RULE}", *APPLY[1:]]),
]


@pytest.mark.parametrize("layout,files,commands", ACCESS_FILES, ids=[a[0] for a in ACCESS_FILES])
def test_device_without_permission(scratch, layout, files, commands):
    root = board_tree(scratch / "root")
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text + "\n")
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
    assert "usermod -aG" in fix_of(permission) or RULE in fix_of(permission)
    assert checks["bus-device"]["verdict"] == "pass"
    if os.geteuid() == 0:
        user = permission["detail"].split(" ", 1)[0]
        assert permission["fix"]["commands"] == [*commands, "sudo usermod -aG i2c " + user]


# The simulated sensor's faults (a sensor lost during the
# check, a stalled one, no acknowledge, calibrations on each side of the
# verdict): the first check that fails, words of its cause line and of its
# fix, checks shown as its consequences, words no line may carry, and the
# exit status.
FIRST_FAILURES = [
    ("sensor refuses everything from 1 s on", {"CALVENDRA_SIM_FAULTS": "refuse-from=1"}, "2",
     "answering", "stopped answering after ", "sudo i2cdetect -y 1",
     {"rate": "low because the sensor stopped answering after ", "failed-reads": "refused"},
     "pull-ups", 1),
    ("nothing acknowledges from 0.5 s on", {"CALVENDRA_SIM_FAULTS": "no-ack=0.5"}, "2",
     "answering", "no acknowledge at 0x33 (EREMOTEIO", "power",
     {"rate": "low because the sensor stopped answering"}, "pull-ups", 1),
    ("data-ready stalls after 0.5 s", {"CALVENDRA_SIM_FAULTS": "stall=0.5+600"}, "1",
     "data-ready", "stopped raising data-ready", "power it off and on",
     {"rate": "low because the sensor stopped raising data-ready after "},
     "raise the bus clock", 1),
    ("nothing acknowledges 0x33", {"CALVENDRA_SIM_FAULTS": "no-ack"}, "1",
     "sensor", "bus 1 is there but nothing answers", "sudo i2cdetect -y 1", {}, "dtparam", 1),
    ("five broken pixels: refused", {"CALVENDRA_SIM_BROKEN": "100,200,300,400,500"}, "1",
     "extraction", "status -3", "Python package refuses", {}, "usable with warnings", 1),
    ("two broken neighbours: usable with warnings", {"CALVENDRA_SIM_BROKEN": "100,101"}, "1",
     None, "", "", {}, "(refused)", 0),
]


@pytest.mark.parametrize("name,sim_env,seconds,first,cause,fix,consequences,never,exit_status",
                         FIRST_FAILURES, ids=[f[0] for f in FIRST_FAILURES])
def test_first_failure_names_the_cause(scratch, name, sim_env, seconds, first, cause, fix,
                                       consequences, never, exit_status):
    status, report, checks = run_doctor_report(
        *simulated_args(scratch, None, sim_env, seconds=seconds))
    assert report["first_failure"] == first, report["checks"]
    assert status == exit_status
    if first:
        assert cause in checks[first]["detail"], checks[first]
        assert fix in fix_of(checks[first]), checks[first]
    for check_id, words in consequences.items():
        check = checks[check_id]
        assert check["verdict"] == "consequence" and check["because"] == first, check
        assert words in check["detail"], check
        assert fix_of(check) == "", check
    for check in checks.values():
        assert never not in check["detail"] + fix_of(check), check


def bus_tree(root, adapter=True, i2c_dev=True, config=None, node=False, other_bus=False):
    """A board's tree around bus 1: its adapter, i2c-dev, config.txt, the node."""
    (root / "dev").mkdir(parents=True)
    if i2c_dev:
        (root / "sys/module/i2c_dev").mkdir(parents=True)
    if adapter:
        (root / "sys/class/i2c-adapter/i2c-1").mkdir(parents=True)
        (root / "sys/class/i2c-adapter/i2c-1/name").write_text("bcm2835 (i2c@7e804000)\n")
    if other_bus:
        (root / "sys/class/i2c-adapter/i2c-20").mkdir(parents=True)
        (root / "dev/i2c-20").write_bytes(b"")
    if config is not None:
        (root / "boot/firmware").mkdir(parents=True)
        (root / "boot/firmware/config.txt").write_text(config)
    if node:
        (root / "dev/i2c-1").write_bytes(b"")
    return root


ENABLED = "[all]\ndtparam=audio=on\ndtparam=i2c_arm=on\n"
# Fake trees for each case of the bus device: the first check that fails,
# words its cause line and its fix carry, and words the fix must not carry
# (advice the tree shows already done).
BUS_CASES = [
    ("adapter without its node, bus enabled", dict(config=ENABLED), "bus-device",
     "bus 1's adapter and i2c-dev are there", "udevadm trigger --subsystem-match=i2c-dev",
     ["dtparam=i2c_arm=on", "bus 1 only", "no I2C bus"]),
    ("adapter, i2c-dev not loaded", dict(i2c_dev=False, config=ENABLED), "i2c-dev",
     "i2c-dev", "sudo modprobe i2c-dev", ["dtparam=i2c_arm=on", "bus 1 only"]),
    ("no adapter, bus not enabled", dict(adapter=False, config="dtparam=audio=on\n"),
     "bus-device", "no adapter for bus 1",
     "echo dtparam=i2c_arm=on | sudo tee -a /boot/firmware/config.txt", ["bus 1 only"]),
    ("no adapter, bus enabled but not in force", dict(adapter=False, config=ENABLED),
     "bus-device", "no I2C bus at all", "already enables bus 1", ["sudo tee -a"]),
    ("no adapter, the sensor on another bus", dict(adapter=False, config="", other_bus=True),
     "bus-device", "other I2C buses: i2c-20", "bus 1 only", []),
]


@pytest.mark.parametrize("name,tree,first,cause,fix,never", BUS_CASES,
                         ids=[c[0] for c in BUS_CASES])
def test_fake_tree_bus_device_cases(scratch, name, tree, first, cause, fix, never):
    root = bus_tree(scratch / "root", **tree)
    status, report, checks = run_doctor_report(scratch, ["--root", str(root)])
    assert status == 1
    assert report["first_failure"] == first, report["checks"]
    bus = checks["bus-device"]
    assert bus["verdict"] == "fail"
    assert cause in checks[first]["detail"] + bus["detail"], (checks[first], bus)
    assert fix in fix_of(checks[first]) + "\n" + fix_of(bus), (checks[first], bus)
    for words in never:
        assert words not in bus["detail"] + fix_of(bus), bus
    if not tree.get("adapter", True):
        # No bus: no advice about its clock.
        assert checks["bus-clock"]["verdict"] == "skip", checks["bus-clock"]


def test_fake_tree_headless_board_and_categories(scratch):
    root = bus_tree(scratch / "root", config=ENABLED)
    # A board without a display: the display only warns, and the rest decides.
    _, report, checks = run_doctor_report(scratch, ["--root", str(root)])
    assert checks["video"]["verdict"] == "warn", checks["video"]
    assert "no display is configured" in checks["video"]["detail"]
    assert report["first_failure"] == "bus-device"

    status, report, checks = run_doctor_report(scratch, ["--root", str(root), "--only", "display"])
    assert report["not_checked"] == ["device", "clock", "calibration", "live"]
    assert checks["video"]["verdict"] == "fail" and status == 1  # asked for: it must work
    assert set(checks) == {"video", "dri", "font"}

    for args in (["--headless"], ["--skip", "display"]):
        _, report, checks = run_doctor_report(scratch, ["--root", str(root), *args])
        assert report["not_checked"] == ["display"]
        assert "video" not in checks and "bus-device" in checks

    done = doctor_process(scratch, ["--root", str(root), "--skip", "screen"])
    assert done.returncode == 2 and "screen is not a category" in done.stderr


def test_healthy_simulated_headless_board_passes(scratch):
    status, report, checks = run_doctor_report(*simulated_args(scratch, None, {}))
    assert status == 0, report["checks"]
    assert checks["video"]["verdict"] == "warn"


def test_quiet_unless_verbose(scratch):
    # Refused transfers make the library print, and the display probe's back
    # ends complain without XDG_RUNTIME_DIR: neither reaches the terminal...
    workdir, args, env = simulated_args(scratch, None, {"CALVENDRA_SIM_FAULTS": "refuse-every=40"})
    quiet = doctor_process(workdir, args, env)
    assert "[ ok ] i2c-dev" in quiet.stdout
    assert quiet.stderr == "", quiet.stderr
    assert "I2C Read Error!" not in quiet.stdout
    # ...unless asked for, and then on standard error only.
    verbose = doctor_process(workdir, [*args, "--verbose", "--json"], env)
    assert "I2C Read Error!" in verbose.stderr
    json.loads(verbose.stdout)


def test_usage_errors_name_the_value_in_plain_numbers(scratch):
    done = doctor_process(scratch, ["--root", "/nonexistent"])
    assert done.returncode == 2 and "--root /nonexistent: no such folder" in done.stderr
    done = doctor_process(scratch, [], {"CALVENDRA_DOCTOR_ROOT": "/nonexistent"})
    assert done.returncode == 2 and "no such folder" in done.stderr
    done = doctor_process(scratch, ["--seconds", "100"])
    assert done.returncode == 2 and "must be 0.2 to 60, not 100" in done.stderr, done.stderr
    assert "0.200000" not in done.stderr


PYTHONPATH = os.environ.get("DOCTOR_PYTHONPATH", "")


@pytest.mark.skipif(not list(Path(PYTHONPATH or "/nonexistent").glob("calvendra/*.so")),
                    reason="the Python package is not built here")
@pytest.mark.parametrize("broken,verdict", [("100,200,300,400,500", "fail"), ("100,101", "warn"),
                                            ("100,200,300,400", "pass")])
def test_doctor_and_python_share_the_calibration_verdict(scratch, broken, verdict):
    sim_env = {"CALVENDRA_SIM_BROKEN": broken}
    _, checks = run_doctor(*simulated_args(scratch, None, sim_env, seconds="0.2"))
    assert checks["extraction"]["verdict"] == verdict, checks["extraction"]
    code = ("import calvendra\n"
            "try:\n    calvendra.Sensor().close()\n    print('opened')\n"
            "except calvendra.SensorError as error:\n    print('refused', error.code)\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("CALVENDRA_")}
    env.update(LD_PRELOAD=PRELOAD, PYTHONPATH=PYTHONPATH, **sim_env)
    done = subprocess.run(["/usr/bin/python3", "-c", code], env=env, capture_output=True,
                          text=True, timeout=60)
    last = done.stdout.strip().splitlines()[-1]
    assert last == ("refused -3" if verdict == "fail" else "opened"), done.stdout + done.stderr
