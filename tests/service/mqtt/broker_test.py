"""calvendra-web's MQTT side against a real Mosquitto broker, on the simulated
sensor whose scene gives the truth the readings are checked against."""

import io
import json
import os
import re
import signal
import subprocess
import time

import pytest
from PIL import Image

from mqtt_harness import Broker, Service, Watcher, free_port, wait_until

NAME = "Bench cam"
BASE = "calvendra/bench_cam"
STATE = BASE + "/state"
AVAILABILITY = BASE + "/availability"


def mqtt_table(broker, extra=""):
    return (f'[mqtt]\nbroker = "127.0.0.1:{broker.port}"\nname = "{NAME}"\n'
            f"state_interval_s = 0.5\n{extra}")


@pytest.fixture
def scratch(tmp_path):
    return str(tmp_path)


@pytest.fixture
def cleanup():
    """Ends what a test started, last first, whatever the outcome."""
    started = []
    yield started.append
    for thing in reversed(started):
        try:
            (thing.stop if hasattr(thing, "stop") else thing.close)()
        except Exception:
            pass


@pytest.fixture
def broker(scratch, cleanup):
    b = Broker(scratch).start()
    cleanup(b)
    return b


def start(cleanup, *args, **kwargs):
    service = Service(*args, **kwargs)
    cleanup(service)
    return service.wait_serving()


def watch(cleanup, broker, **kwargs):
    w = Watcher(broker, **kwargs)
    cleanup(w)
    return w


def online(payload, retained):
    return payload == b"online"


def fresh_state(payload, retained):
    return json.loads(payload)["sensor_status"] == "ok"


def test_discovery_is_retained_and_state_matches_the_scene(scratch, broker, cleanup):
    # Linear in row + column from 45 °C at pixel 0 to 10 °C at pixel 767.
    start(cleanup, scratch, mqtt_table(broker, "raw = true\n"), scene="gradient:45:10",
          env={"CALVENDRA_SIM_AMBIENT": "25"})
    early = watch(cleanup, broker)
    early.wait_for(STATE, fresh_state)
    early.wait_for(STATE, fresh_state)  # a whole period of frames

    # A client that comes later still finds everything retained.
    late = watch(cleanup, broker)
    wait_until(lambda: late.on(AVAILABILITY), 10, "the retained availability")
    assert late.on(AVAILABILITY) == [(b"online", True)]
    configs = wait_until(lambda: late.matching(r"homeassistant/.*/config"), 10, "discovery")
    time.sleep(0.5)
    configs = late.matching(r"homeassistant/.*/config")
    assert configs and all(retained for _, _, retained in configs)
    parsed = {topic: json.loads(payload) for topic, payload, _ in configs}
    assert len({c["unique_id"] for c in parsed.values()}) == len(parsed)
    assert {c["device"]["name"] for c in parsed.values()} == {NAME}
    maximum = parsed["homeassistant/sensor/calvendra_bench_cam/max/config"]
    assert maximum["state_topic"] == STATE
    assert maximum["device_class"] == "temperature" and maximum["unit_of_measurement"] == "°C"
    picture = parsed["homeassistant/image/calvendra_bench_cam/picture/config"]
    assert picture["image_topic"] == BASE + "/camera" and picture["content_type"] == "image/png"

    state_payload, retained = early.on(STATE)[-1]
    assert not retained  # live state is not retained unless asked for
    state = json.loads(state_payload)
    assert state["sensor_status"] == "ok"
    assert (state["hottest_row"], state["hottest_column"]) == (0, 0)
    assert state["max_c"] == pytest.approx(45, abs=0.3)
    assert state["min_c"] == pytest.approx(10, abs=0.3)
    assert state["mean_c"] == pytest.approx(27.5, abs=0.3)
    assert state["centre_c"] == pytest.approx(27.5, abs=0.3)  # rows 11-12, columns 15-16
    assert state["ambient_c"] == pytest.approx(25, abs=0.3)
    assert 20 < state["subpages_per_second"] < 70

    raw = json.loads(early.wait_for(BASE + "/raw")[0])
    values = raw["temperatures_c"]
    assert len(values) == 768
    for pixel in (0, 33, 400, 767):
        row, column = divmod(pixel, 32)
        assert values[pixel] == pytest.approx(45 - 35 * (row + column) / 54, abs=0.3), pixel


# The viewer's scale: black 5 °C, blue 12.5, green 20, yellow 27.5, red 35,
# magenta 42.5, white 50. Image (x, y) in the 24x32 portrait picture.
@pytest.mark.parametrize("scene, spots", [
    ("uniform:20", {(0, 0): (0, 255, 0), (23, 31): (0, 255, 0), (12, 16): (0, 255, 0)}),
    ("uniform:35", {(5, 5): (255, 0, 0), (20, 30): (255, 0, 0)}),
    # Sensor pixel 0 (hot) is the top right, pixel 767 (cold) the bottom left.
    ("gradient:52:3", {(23, 0): (255, 255, 255), (0, 31): (0, 0, 0)}),
])
def test_camera_image_is_the_frame_in_the_viewer_colours(scratch, broker, cleanup, scene, spots):
    scale = 3
    watcher = watch(cleanup, broker)
    start(cleanup, scratch, mqtt_table(broker, f"camera_scale = {scale}\n"), scene=scene)
    png, _ = watcher.wait_for(BASE + "/camera")
    later = watch(cleanup, broker, topic=BASE + "/camera")
    assert later.wait_for(BASE + "/camera")[1], "the picture is not retained"
    image = Image.open(io.BytesIO(png))
    assert image.format == "PNG" and image.mode == "RGB"
    assert image.size == (24 * scale, 32 * scale)
    for (x, y), expected in spots.items():
        block = {image.getpixel((x * scale + dx, y * scale + dy))
                 for dx in range(scale) for dy in range(scale)}
        assert len(block) == 1, f"pixel {x},{y} is not one block: {block}"
        colour = block.pop()
        # 0.3 K is about 10 levels of a channel on this scale.
        assert all(abs(a - b) <= 12 for a, b in zip(colour, expected)), \
            f"{scene}: image pixel {x},{y} is {colour}, not about {expected}"


def test_alarm_is_a_binary_sensor_raised_and_cleared(scratch, broker, cleanup):
    # The heating scene's spot steps from 25 to 80 °C at 3 s (well after the
    # connection, even on a loaded machine) and back at 6 s.
    alarm = '[[alarm]]\nname = "Hot spot"\nkind = "max"\nthreshold_c = 60\nhysteresis_k = 2\n'
    watcher = watch(cleanup, broker)
    start(cleanup, scratch, mqtt_table(broker) + alarm, scene="heat:25:80:3:0:6")
    topic = BASE + "/alarm/hot_spot"
    config_topic = "homeassistant/binary_sensor/calvendra_bench_cam/alarm_hot_spot/config"
    config = json.loads(watcher.wait_for(config_topic)[0])
    assert config["state_topic"] == topic and config["device_class"] == "heat"

    def active(payload, retained):
        return json.loads(payload)["active"]
    raised = json.loads(watcher.wait_for(topic, active)[0])
    assert raised["value_c"] == pytest.approx(80, abs=1) and raised["threshold_c"] == 60
    assert raised["since_unix_ms"] is not None
    said = watcher.on(topic)
    cleared = watcher.wait_for(topic, lambda p, r: (p, r) not in said and not active(p, r))
    assert json.loads(cleared[0])["value_c"] < 58
    states = [json.loads(p)["active"] for p, _ in watcher.on(topic)]
    assert states == [False, True, False], states  # said at connection, raised once, cleared
    later = watch(cleanup, broker, topic=topic)
    payload, retained = later.wait_for(topic)
    assert retained and json.loads(payload)["active"] is False


LISTER = os.path.join(os.path.dirname(__file__), "..", "alarms", "list_descriptors.py")
O_CLOEXEC = 0o2000000


def test_alarm_command_gets_only_standard_descriptors(scratch, broker, cleanup):
    # Connected to the broker, sharing sub-pages and serving HTTP, the service
    # raises an alarm whose program lists what it was started with.
    listing = os.path.join(scratch, "descriptors.txt")
    share = os.path.join(scratch, "share.sock")
    alarm = ('[[alarm]]\nname = "Hot"\nkind = "max"\nthreshold_c = 60\n'
             f'command = ["{LISTER}", "{listing}"]\n')
    watcher = watch(cleanup, broker)
    service = start(cleanup, scratch, mqtt_table(broker) + f'[share]\npath = "{share}"\n' + alarm,
                    scene="heat:25:80:1.5:0:60")
    watcher.wait_for(AVAILABILITY, online)
    wait_until(lambda: os.path.exists(listing), 15, "the alarm command's listing")
    with open(listing) as f:
        fds = dict(line.rstrip("\n").split(" ", 1) for line in f)
    assert sorted(fds) == ["0", "1", "2"], fds
    assert fds["0"] == "/dev/null"
    # And every descriptor of the service itself is close-on-exec, the broker
    # connection included.
    pid = service.process.pid
    leaked = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if int(fd) <= 2:
            continue
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                flags = int(re.search(r"^flags:\s+(\d+)", info.read(), re.M).group(1), 8)
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if not flags & O_CLOEXEC:
            leaked.append(f"{fd} {target}")
    assert not leaked, f"descriptors the service would hand to a program: {leaked}"


def test_last_will_says_offline_after_kill_9(scratch, broker, cleanup):
    watcher = watch(cleanup, broker)
    service = start(cleanup, scratch, mqtt_table(broker))
    watcher.wait_for(AVAILABILITY, online)
    service.signal(signal.SIGKILL)
    service.process.wait()
    watcher.wait_for(AVAILABILITY, lambda p, r: p == b"offline", timeout=10)
    later = watch(cleanup, broker, topic=AVAILABILITY)
    assert later.wait_for(AVAILABILITY) == (b"offline", True)


def test_sigterm_says_offline_and_exits_0(scratch, broker, cleanup):
    watcher = watch(cleanup, broker)
    service = start(cleanup, scratch, mqtt_table(broker))
    watcher.wait_for(STATE)
    service.signal(signal.SIGTERM)
    assert service.process.wait(5) == 0
    # Said by the service itself before it went (a clean disconnect sends no will).
    watcher.wait_for(AVAILABILITY, lambda p, r: p == b"offline", timeout=5)
    # Every QoS 1 state it counts as sent has arrived.
    sent = int(re.search(r"mqtt: (\d+) state messages sent", service.output()).group(1))
    assert sent >= 1 and len(watcher.on(STATE)) == sent


def test_broker_down_at_start_and_restarted_later(scratch, cleanup):
    broker = Broker(scratch)
    cleanup(broker)
    service = start(cleanup, scratch, mqtt_table(broker))
    frames = service.status()["sensorFrames"]
    time.sleep(1)
    assert service.status()["sensorFrames"] > frames, "the page stopped with the broker away"
    assert service.metric("calvendra_mqtt_connected") == 0
    assert service.metric("calvendra_mqtt_connection_failures_total") >= 1

    broker.start()
    watcher = watch(cleanup, broker)
    watcher.wait_for(AVAILABILITY, online, timeout=20)
    watcher.wait_for(STATE, fresh_state)
    watcher.close()

    broker.stop()
    frames = service.status()["sensorFrames"]
    time.sleep(1)
    assert service.status()["sensorFrames"] > frames
    broker = Broker(scratch, port=broker.port).start()  # a new broker: nothing retained
    cleanup(broker)
    watcher = watch(cleanup, broker)
    watcher.wait_for(AVAILABILITY, online, timeout=20)
    watcher.wait_for(STATE, fresh_state)
    wait_until(lambda: watcher.matching(r"homeassistant/sensor/calvendra_bench_cam/max/config"),
               10, "discovery said again")
    assert service.metric("calvendra_mqtt_connected") == 1
    assert service.metric("calvendra_mqtt_connections_total") == 2
    assert service.process.poll() is None


def test_stalled_sensor_gives_state_without_readings(scratch, broker, cleanup):
    watcher = watch(cleanup, broker)
    start(cleanup, scratch, mqtt_table(broker, "camera_interval_s = 1\n"),
          env={"CALVENDRA_SIM_FAULTS": "stall=1.5+4"})
    stale = json.loads(watcher.wait_for(
        STATE, lambda p, r: json.loads(p)["sensor_status"] == "no_frames")[0])
    assert stale["max_c"] is None and stale["min_c"] is None and stale["ambient_c"] is None
    assert stale["subpages_per_second"] == 0
    watcher.wait_for(STATE, lambda p, r: json.loads(p)["sensor_status"] == "ok" and
                     json.loads(p)["seq"] > stale["seq"])
    # In order: states and pictures. From the third state without frames on
    # (over a second into the stall, past the picture of the last frame
    # before it) to the last no picture; last_frame stays put.
    with watcher.lock:
        order = [(t, p) for t, p, _ in watcher.messages if t in (STATE, BASE + "/camera")]
    states = [json.loads(p) if t == STATE else None for t, p in order]
    stalled = [i for i, s in enumerate(states) if s and s["sensor_status"] == "no_frames"]
    assert len(stalled) >= 4, states
    back = next(i for i in range(stalled[0], len(states))
                if states[i] and states[i]["sensor_status"] == "ok")
    assert all(states[i] is not None for i in range(stalled[2], stalled[-1])), \
        "a picture was sent while the sensor stalled"
    times = {states[i]["last_frame"] for i in stalled}
    assert len(times) == 1 and None not in times, times
    assert states[back]["last_frame"] > times.pop()


PASSWORD = "c0rrect-h0rse"


@pytest.mark.parametrize("given, accepted", [(PASSWORD, True), ("wrong-horse", False)])
def test_password_from_a_file(scratch, cleanup, given, accepted):
    passwords = os.path.join(scratch, "passwords")
    subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, "camera", PASSWORD], check=True)
    subprocess.run(["mosquitto_passwd", "-b", passwords, "watcher", "w"], check=True)
    broker = Broker(scratch, extra=f"allow_anonymous false\npassword_file {passwords}").start()
    cleanup(broker)
    watcher = watch(cleanup, broker, username="watcher", password="w")
    password_file = os.path.join(scratch, "camera-password")
    with open(password_file, "w") as f:
        f.write(given + "\n")
    service = start(cleanup, scratch, mqtt_table(
        broker, f'username = "camera"\npassword_file = "{password_file}"\n'))
    if accepted:
        watcher.wait_for(STATE, fresh_state)
    else:
        wait_until(lambda: "refused" in service.output(), 10, "the refusal in the log")
        time.sleep(1.5)
        assert not watcher.on(AVAILABILITY) and not watcher.on(STATE)
        assert "not authorised" in service.output()
    with open(f"/proc/{service.process.pid}/cmdline", "rb") as f:
        assert given.encode() not in f.read()
    assert given not in service.output()


def make_certificates(directory):
    """A CA, a server certificate for 127.0.0.1 and a client certificate."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=directory, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    for name, extension in (("server", "subjectAltName=IP:127.0.0.1"),
                            ("client", "extendedKeyUsage=clientAuth")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr")
        with open(os.path.join(directory, f"{name}.ext"), "w") as f:
            f.write(extension + "\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem")
    return {n: os.path.join(directory, n) for n in
            ("ca.pem", "server.pem", "server.key", "client.pem", "client.key")}


def test_tls_with_a_client_certificate(scratch, cleanup):
    certs = make_certificates(scratch)
    broker = Broker(scratch, listener_options=(
        f"cafile {certs['ca.pem']}\ncertfile {certs['server.pem']}\n"
        f"keyfile {certs['server.key']}\nrequire_certificate true\n")).start()
    cleanup(broker)
    tls = {"ca_certs": certs["ca.pem"], "certfile": certs["client.pem"],
           "keyfile": certs["client.key"]}
    watcher = watch(cleanup, broker, tls=tls)
    start(cleanup, scratch, mqtt_table(
        broker, f'ca_file = "{certs["ca.pem"]}"\ncert_file = "{certs["client.pem"]}"\n'
                f'key_file = "{certs["client.key"]}"\n'))
    watcher.wait_for(AVAILABILITY, online)
    watcher.wait_for(STATE, fresh_state)

    # Without its certificate the same service is turned away.
    other = Broker(scratch, port=None, listener_options=(
        f"cafile {certs['ca.pem']}\ncertfile {certs['server.pem']}\n"
        f"keyfile {certs['server.key']}\nrequire_certificate true\n")).start()
    cleanup(other)
    refused = start(cleanup, scratch, mqtt_table(other, f'ca_file = "{certs["ca.pem"]}"\n'))
    wait_until(lambda: "trying again" in refused.output(), 15, "the failed TLS connection")
    assert "connected to" not in refused.output()


def test_bad_mqtt_table_exits_64_naming_file_and_line(scratch):
    config = os.path.join(scratch, "bad.toml")
    with open(config, "w") as f:
        f.write('[mqtt]\nbroker = "127.0.0.1"\nqos = 7\n')
    result = subprocess.run([os.environ["CALVENDRA_WEB"], "--config", config],
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == 64
    assert f"{config}:3: [mqtt] qos" in result.stderr
    result = subprocess.run([os.environ["CALVENDRA_WEB"], "--mqtt-broker", "h:0"],
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == 64 and "--mqtt-broker" in result.stderr


# ---- Home Assistant: what an earlier run left, its restart ----

DISCOVERY = "homeassistant/+/calvendra_bench_cam/+/config"


def retained_now(cleanup, broker, topic):
    """What a new subscriber finds retained under `topic` (a filter), settled."""
    w = watch(cleanup, broker, topic=topic)
    time.sleep(1)
    return {t: p for t, p, retained in w.matching(r".*") if retained}


def alarm_table(name):
    return f'[[alarm]]\nname = "{name}"\nkind = "max"\nthreshold_c = 60\n'


def test_entities_this_run_no_longer_has_are_removed(scratch, broker, cleanup):
    first = start(cleanup, scratch, mqtt_table(broker) + alarm_table("Hot spot")
                  + alarm_table("Old spot"), scene="uniform:70")
    watcher = watch(cleanup, broker)
    old_alarm = BASE + "/alarm/old_spot"
    watcher.wait_for(old_alarm, lambda p, r: json.loads(p)["active"])
    assert first.stop() == 0
    # As an older version left it: the picture as a camera entity.
    camera_config = "homeassistant/camera/calvendra_bench_cam/camera/config"
    publisher = watch(cleanup, broker, topic="nothing")
    publisher.client.publish(camera_config, '{"topic":"%s/camera"}' % BASE, qos=1,
                             retain=True).wait_for_publish(5)
    old_config = "homeassistant/binary_sensor/calvendra_bench_cam/alarm_old_spot/config"
    assert old_config in retained_now(cleanup, broker, DISCOVERY)

    start(cleanup, scratch, mqtt_table(broker) + alarm_table("Hot spot"), scene="uniform:70")
    watcher.wait_for(old_alarm, lambda p, r: p == b"")
    watcher.wait_for(camera_config, lambda p, r: p == b"")
    configs = retained_now(cleanup, broker, DISCOVERY)
    assert old_config not in configs and camera_config not in configs
    assert "homeassistant/binary_sensor/calvendra_bench_cam/alarm_hot_spot/config" in configs
    assert "homeassistant/image/calvendra_bench_cam/picture/config" in configs
    alarms = retained_now(cleanup, broker, BASE + "/alarm/+")
    assert list(alarms) == [BASE + "/alarm/hot_spot"]


def test_home_assistant_online_gets_discovery_and_states_again(scratch, broker, cleanup):
    start(cleanup, scratch, mqtt_table(broker) + alarm_table("Hot spot"))
    watcher = watch(cleanup, broker)
    watcher.wait_for(STATE, fresh_state)
    with watcher.lock:
        watcher.messages.clear()
    # Someone else's status topic and payloads other than "online" change nothing.
    for topic, payload in [("homeassistant/status", "offline"), ("other/status", "online")]:
        watcher.client.publish(topic, payload, qos=1).wait_for_publish(5)
    time.sleep(1)
    assert not watcher.matching(r"homeassistant/.*/config")
    watcher.client.publish("homeassistant/status", "online", qos=1).wait_for_publish(5)
    maximum = "homeassistant/sensor/calvendra_bench_cam/max/config"
    watcher.wait_for(maximum, timeout=5)
    watcher.wait_for(BASE + "/alarm/hot_spot", timeout=5)
    watcher.wait_for(AVAILABILITY, online, timeout=5)
    assert len(watcher.matching(r"homeassistant/.*/config")) >= 10
    # A burst of births is answered once more, a few seconds on, not five times.
    for _ in range(5):
        watcher.client.publish("homeassistant/status", "online", qos=1).wait_for_publish(5)
    time.sleep(1)
    assert len(watcher.on(maximum)) == 1
    wait_until(lambda: len(watcher.on(maximum)) == 2, 6, "the burst's one answer")
    time.sleep(1)
    assert len(watcher.on(maximum)) == 2


def test_first_alarm_message_before_any_frame_has_no_value(scratch, broker, cleanup):
    # No measurement for the first 3 s: the alarm is said at connection without a value.
    watcher = watch(cleanup, broker)
    start(cleanup, scratch, mqtt_table(broker) + alarm_table("Hot spot"),
          env={"CALVENDRA_SIM_FAULTS": "stall=0+3"})
    first = json.loads(watcher.wait_for(BASE + "/alarm/hot_spot")[0])
    assert first["value_c"] is None and first["active"] is False


# ---- Controls: commands on the camera's own topics ----

COMMAND = BASE + "/command"
HOT_SPOT = BASE + "/alarm/hot_spot"


def controlled(cleanup, scratch, broker, extra=""):
    """The service with recording, an alarm at 60 °C, a state directory."""
    recordings = os.path.join(scratch, "recordings")
    state = os.path.join(scratch, "state")
    os.makedirs(state, exist_ok=True)
    config = (mqtt_table(broker, "camera_interval_s = 1\n" + extra) + alarm_table("Hot spot")
              + f'[recording]\ndirectory = "{recordings}"\nenabled = true\n')
    service = start(cleanup, scratch, config, env={"STATE_DIRECTORY": state})
    return service, recordings, os.path.join(state, "controls")


def command(watcher, what, payload, retain=False):
    watcher.client.publish(f"{COMMAND}/{what}", payload, qos=1, retain=retain).wait_for_publish(5)


def newest_state(watcher):
    return json.loads(watcher.on(STATE)[-1][0])


def test_each_control_round_trips_and_thresholds_survive_a_restart(scratch, broker, cleanup):
    watcher = watch(cleanup, broker)
    service, recordings, state_file = controlled(cleanup, scratch, broker)
    watcher.wait_for(STATE, fresh_state)
    configs = {t.split("/")[1] + "/" + t.split("/")[3]: json.loads(p)
               for t, p, _ in watcher.matching(r"homeassistant/.*/config")}
    assert configs["switch/recording"]["command_topic"] == COMMAND + "/recording"
    assert configs["number/threshold_hot_spot"]["command_topic"] == COMMAND + "/threshold/hot_spot"
    assert (configs["number/threshold_hot_spot"]["min"],
            configs["number/threshold_hot_spot"]["max"]) == (-40, 300)
    assert configs["button/snapshot"]["command_topic"] == COMMAND + "/snapshot"
    assert configs["select/palette"]["options"][0] == "viewer", sorted(configs)

    # Recording: paused, then running again; the recorder says it.
    command(watcher, "recording", "paused")
    paused = json.loads(watcher.wait_for(
        STATE, lambda p, r: json.loads(p)["controls"]["recordingPaused"]
        and json.loads(p)["recording"]["held"])[0])
    command(watcher, "recording", "running")
    watcher.wait_for(STATE, lambda p, r: json.loads(p)["recording"]["held"] is False
                     and json.loads(p)["seq"] > paused["seq"])

    # Threshold: below the scene's 25 °C raises the alarm; kept in the state
    # directory, the settings file untouched.
    with open(service.config) as f:
        settings_text = f.read()
    command(watcher, "threshold/hot_spot", "20.5")
    raised = json.loads(watcher.wait_for(
        HOT_SPOT, lambda p, r: json.loads(p)["threshold_c"] == 20.5 and json.loads(p)["active"])[0])
    assert raised["value_c"] == pytest.approx(25, abs=1)
    with open(state_file) as f:
        assert "alarm.Hot spot.threshold 20.5" in f.read()
    with open(service.config) as f:
        assert f.read() == settings_text

    # Snapshot: one file of one full frame (the header and two sub-pages).
    command(watcher, "snapshot", "PRESS")

    def snapshot_file():
        names = [n for n in os.listdir(recordings) if n.endswith("-snapshot.cvrec")]
        return names and os.path.getsize(os.path.join(recordings, names[0])) == 1704 + 2 * 1692
    wait_until(snapshot_file, 10, "a snapshot file of one frame in the recordings")

    # Palette: the state says it and the next picture is drawn in it.
    viewer_picture = watcher.on(BASE + "/camera")[-1][0]
    command(watcher, "palette", "grey")
    watcher.wait_for(STATE, lambda p, r: json.loads(p)["palette"] == "grey")
    grey = Image.open(io.BytesIO(watcher.wait_for(
        BASE + "/camera", lambda p, r: p != viewer_picture)[0])).convert("RGB")
    red, green, blue = grey.getpixel((12, 16))
    assert red == green == blue, "the picture is not in the grey palette"

    # A restart takes the kept threshold again.
    assert service.stop() == 0
    with watcher.lock:
        watcher.messages.clear()
    controlled(cleanup, scratch, broker)
    watcher.wait_for(HOT_SPOT, lambda p, r: json.loads(p)["threshold_c"] == 20.5)


def test_bad_commands_are_logged_and_change_nothing(scratch, broker, cleanup):
    watcher = watch(cleanup, broker)
    # Retained (left from before the start): it would act at every connection.
    command(watcher, "recording", "paused", retain=True)
    service, recordings, state_file = controlled(cleanup, scratch, broker)
    watcher.wait_for(STATE, fresh_state)
    bad = [("recording", "maybe"), ("recording", "ON"), ("threshold/hot_spot", "abc"),
           ("threshold/hot_spot", "301"), ("threshold/hot_spot", "25 °C"),
           ("threshold/no_such_alarm", "30"), ("snapshot", "press"), ("palette", "sepia"),
           ("unknown", "1"), ("threshold/hot_spot", "x" * 5000)]
    for what, payload in bad:
        command(watcher, what, payload)
    wait_until(lambda: service.output().count("ignored") >= len(bad) + 1, 10,
               "every bad command to be logged as ignored")
    seq = newest_state(watcher)["seq"]
    state = json.loads(watcher.wait_for(STATE, lambda p, r: json.loads(p)["seq"] > seq)[0])
    assert state["controls"]["recordingPaused"] is False and state["palette"] == "viewer"
    assert json.loads(watcher.on(HOT_SPOT)[-1][0])["threshold_c"] == 60
    assert not os.path.exists(state_file)
    assert not [n for n in os.listdir(recordings) if "snapshot" in n]
    assert "a retained command is not taken" in service.output()

    # A flood: the first ten are taken, the rest ignored (and said once).
    for i in range(40):
        command(watcher, "threshold/hot_spot", str(30 + i))
    wait_until(lambda: "too fast" in service.output(), 10, "the flood to be noticed")
    time.sleep(0.5)
    assert service.output().count("too fast") == 1
    taken = service.output().count('threshold/hot_spot "')
    assert taken - service.output().count("ignored") <= 13, service.output()


def test_commands_false_turns_every_control_off(scratch, broker, cleanup):
    watcher = watch(cleanup, broker)
    service, _, state_file = controlled(cleanup, scratch, broker, "commands = false\n")
    watcher.wait_for(STATE, fresh_state)
    components = {t.split("/")[1] for t, _, _ in watcher.matching(r"homeassistant/.*/config")}
    assert components.isdisjoint({"switch", "number", "button", "select"}), components
    command(watcher, "recording", "paused")
    command(watcher, "threshold/hot_spot", "20")
    time.sleep(1.5)
    assert newest_state(watcher)["controls"]["recordingPaused"] is False
    assert json.loads(watcher.on(HOT_SPOT)[-1][0])["threshold_c"] == 60
    assert not os.path.exists(state_file) and "command" not in service.output()
