#!/usr/bin/env bash
# The announcement as avahi-browse sees it, on a private system bus and an
# Avahi daemon of the test's own inside a network and mount namespace, so the
# machine's own bus and daemon are never touched:
#   - without a system bus it says so in one line and stays off;
#   - without a daemon the announcer says so once and waits;
#   - once a daemon starts, _http._tcp (TXT path=/) and _rtsp._tcp appear
#     under the given name;
#   - after the daemon restarts, they appear again.
#   - `calvendra-tool doctor` warns without a daemon and then finds both;
#   - calvendra-web itself (on the simulated sensor, when given) announces
#     its page and stream under [announce]'s name with the ports it serves
#     on, and withdraws them on SIGTERM.
# Usage: announce_test.sh ANNOUNCER SCRATCH TOOL [SERVICE PRELOAD]
#   ANNOUNCER NAME ADDRESS HTTP_PORT RTSP_PORT announces until SIGTERM;
#   TOOL is calvendra-tool, SERVICE calvendra-web, PRELOAD the simulated
#   sensor's preload library.
set -euo pipefail
announcer=$1
scratch=$2
tool=$3
service=${4:-}
preload=${5:-}

if [[ -z "${CALVENDRA_IN_NAMESPACE:-}" ]]; then
  for tool in unshare ip dbus-daemon avahi-daemon avahi-browse; do
    command -v "$tool" >/dev/null || { echo "announce_test: $tool is missing (scripts/packages/announce.list)" >&2; exit 1; }
  done
  rm -rf "$scratch" && mkdir -p "$scratch"
  exec env CALVENDRA_IN_NAMESPACE=1 unshare --net --mount bash "$0" "$@"
fi

fail() {
  echo "announce_test: FAILED: $*" >&2
  [[ -s "$scratch/service.log" ]] && { echo "--- calvendra-web's output" >&2; cat "$scratch/service.log" >&2; }
  exit 1
}
# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 0.2 s.
wait_for() {
  local bound=$1 what=$2
  shift 2
  local tries=$((bound * 5))
  while ! "$@" >/dev/null 2>&1; do
    ((--tries > 0)) || fail "waited ${bound} s for $what"
    sleep 0.2
  done
}

# The namespace's network: a veth pair, since mDNS needs a multicast link.
ip link set lo up
ip link add cal0 type veth peer name cal1
ip addr add 192.0.2.1/24 dev cal0
ip addr add 192.0.2.2/24 dev cal1
ip link set cal0 multicast on up
ip link set cal1 multicast on up
# Avahi's pid file and runtime directory, private to this namespace.
mount -t tmpfs tmpfs /run

cat >"$scratch/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$scratch/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat >"$scratch/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=cal0
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# No system bus at all: one line, and the announcer keeps running quietly.
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/no_bus" "$announcer" nobody 192.0.2.1 8640 >"$scratch/no-bus.log" &
no_bus=$!
sleep 1
kill -0 "$no_bus" || fail "the announcer ended without a bus"
kill "$no_bus"
wait "$no_bus" || fail "the announcer without a bus did not end cleanly on SIGTERM"
[[ $(wc -l <"$scratch/no-bus.log") == 1 ]] && grep -q "mDNS announcement off" "$scratch/no-bus.log" ||
  fail "without a bus the announcer said: $(cat "$scratch/no-bus.log")"

dbus-daemon --config-file="$scratch/bus.conf" --nofork --nopidfile &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$scratch/system_bus_socket"
wait_for 10 "the private system bus" test -S "$scratch/system_bus_socket"

start_daemon() {
  avahi-daemon -f "$scratch/avahi.conf" --no-drop-root --no-chroot --no-rlimits >"$scratch/avahi.log" 2>&1 &
  daemon=$!
  pids+=($daemon)
}

# The announcer first, with no daemon yet: one line, then it waits.
name="Calvendra test camera"
"$announcer" "$name" 192.0.2.1 8640 8554 >"$scratch/announcer.log" &
pids+=($!)
announcer_pid=$!
wait_for 10 "the announcer's line about the missing daemon" grep -q "no Avahi daemon" "$scratch/announcer.log"

# avahi-browse's parsable form writes a space as \032.
escaped_name=${name// /\\032}
browse() {
  # -p: parsable lines, -r: resolved (with TXT), -t: end after the cache
  # dump, -k: service types as they are.
  avahi-browse -kprt "$1" 2>/dev/null | grep -F "=;cal0;IPv4;$escaped_name;$1;local;" | grep -F "$2"
}
seen_both() { browse _http._tcp '"path=/"' && browse _rtsp._tcp '"path=/thermal"'; }

# The doctor's verdict on the announcement: VERDICT [TEXT in its detail].
doctor_says() {
  local report
  # Its exit status is the sensor's (none here): only the report counts.
  report=$("$tool" doctor --json 2>/dev/null) || true
  python3 -c '
import json, sys
check = next(c for c in json.load(sys.stdin)["checks"] if c["id"] == "announcement")
sys.exit(0 if check["verdict"] == sys.argv[1] and sys.argv[2] in check["detail"] else 1)
' "$1" "${2:-}" <<<"$report"
}
doctor_says warn "no Avahi daemon" || fail "the doctor did not warn of the missing daemon"

start_daemon
wait_for 20 "avahi-browse to see _http._tcp and _rtsp._tcp as \"$name\"" seen_both
browse _http._tcp ";192.0.2.1;8640;" >/dev/null || fail "the page's record has another address or port: $(avahi-browse -kprt _http._tcp)"
browse _rtsp._tcp ";192.0.2.1;8554;" >/dev/null || fail "the stream's record has another address or port: $(avahi-browse -kprt _rtsp._tcp)"
doctor_says pass "$name" || fail "the doctor does not see the announcement: $("$tool" doctor 2>/dev/null | grep -i announc || true)"
[[ $(grep -c "no Avahi daemon" "$scratch/announcer.log") == 1 ]] || fail "said more than once that the daemon is missing"

# The daemon restarts: the records come back without the announcer's help.
kill "$daemon"
wait "$daemon" 2>/dev/null || true
sleep 1
start_daemon
wait_for 20 "the records after the daemon restarted" seen_both
kill -0 "$announcer_pid" || fail "the announcer ended"
echo "announce_test: announced, and again after the daemon restarted"
kill "$announcer_pid"
wait "$announcer_pid" || fail "the announcer did not end cleanly on SIGTERM"

if [[ -n "$service" ]]; then
  name="Calvendra service test"
  escaped_name=${name// /\\032}
  cat >"$scratch/calvendra.toml" <<CONF
[http]
listen = "192.0.2.1"
port = 0
[rtsp]
enabled = true
port = 0
path = "/heat"
[announce]
name = "$name"
CONF
  LD_PRELOAD=$preload CALVENDRA_SIM_SCENE=uniform:25 "$service" --config "$scratch/calvendra.toml" \
    >"$scratch/service.log" 2>&1 &
  service_pid=$!
  pids+=($service_pid)
  wait_for 30 "calvendra-web's serving and streaming lines" grep -q "streaming rtsp://" "$scratch/service.log"
  http_port=$(sed -n 's|.*serving http://192.0.2.1:\([0-9]*\)/.*|\1|p' "$scratch/service.log")
  rtsp_port=$(sed -n 's|.*streaming rtsp://192.0.2.1:\([0-9]*\)/heat.*|\1|p' "$scratch/service.log")
  seen_service() {
    browse _http._tcp ";192.0.2.1;$http_port;\"path=/\"" && browse _rtsp._tcp ";192.0.2.1;$rtsp_port;\"path=/heat\""
  }
  wait_for 20 "avahi-browse to see calvendra-web's page on $http_port and stream on $rtsp_port" seen_service
  kill "$service_pid"
  wait "$service_pid" || fail "calvendra-web did not end with status 0 on SIGTERM: $(cat "$scratch/service.log")"
  gone() { ! browse _http._tcp "" && ! browse _rtsp._tcp ""; }
  wait_for 10 "calvendra-web's records to be withdrawn" gone
  echo "announce_test: calvendra-web announced its page and stream, and withdrew them"
fi
