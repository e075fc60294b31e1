#!/usr/bin/env bash
# Installs the viewer part of a build into a scratch prefix and starts the
# installed launcher in each of its sensor modes. The installed viewer is
# swapped for a script that reports its working directory, its preloads and
# whether the caption font opens, so what the launcher hands the viewer is
# checked without a display.
#   launcher_test.sh BUILD_DIR SCRATCH_DIR STAND_IN_PRELOAD
set -euo pipefail
build_dir=$1
scratch=$2
stand_in=$3

rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
cmake --install "$build_dir" --prefix "$prefix" --component runtime >"$scratch/install.log"

launcher=$prefix/bin/calvendra
viewer=$(find "$prefix" -path '*/calvendra/calvendra' -type f | head -n 1)
sim_library=$(find "$prefix" -name libcalvendra_sim_preload.so | head -n 1)
data_dir=$prefix/share/calvendra
[[ -x "$launcher" && -n "$viewer" ]] || { echo "launcher or viewer not installed" >&2; exit 1; }
[[ -n "$sim_library" ]] || { echo "simulated sensor not installed" >&2; exit 1; }

cat >"$viewer" <<'VIEWER'
#!/bin/sh
echo "cwd=$PWD"
echo "preload=${LD_PRELOAD:-}"
if [ -r ./Source/Alibaba-PuHuiTi-Medium.ttf ]; then echo "font=readable"; else echo "font=missing"; fi
exit 3
VIEWER
cp "$stand_in" "$sim_library"

# A second installation without the simulated sensor, chosen by CALVENDRA_PREFIX.
bare=$scratch/bare
cp -a "$prefix" "$bare"
rm "$(find "$bare" -name libcalvendra_sim_preload.so)"

# Started through a link from elsewhere, the launcher still finds its prefix.
mkdir -p "$scratch/elsewhere"
ln -s "$launcher" "$scratch/elsewhere/calvendra"

failures=0
expect() {
  local name=$1 want_status=$2 want_output=$3
  shift 3
  local output status=0
  output=$(env -u LD_PRELOAD -u CALVENDRA_PREFIX -u CALVENDRA_SENSOR "$@" 2>&1) || status=$?
  if [[ "$status" != "$want_status" || "$output" != "$want_output" ]]; then
    echo "FAILED: $name"
    echo "  want status $want_status, output:"; sed 's/^/    /' <<<"$want_output"
    echo "  got status $status, output:"; sed 's/^/    /' <<<"$output"
    failures=$((failures + 1))
  fi
}

started() {  # the fake viewer's report: working directory, preloads, font
  printf 'cwd=%s\npreload=%s\nfont=readable' "$1" "$2"
}

expect "real sensor" 3 "calvendra: using the sensor on /dev/i2c-1
$(started "$data_dir" "")" \
  CALVENDRA_SENSOR=real "$launcher"
expect "simulated sensor" 3 "calvendra: using the simulated sensor
$(started "$data_dir" "$sim_library")" \
  CALVENDRA_SENSOR=sim "$launcher"
expect "simulated sensor ahead of the caller's preloads" 3 "calvendra: using the simulated sensor
$(started "$data_dir" "$sim_library:$stand_in")" \
  CALVENDRA_SENSOR=sim LD_PRELOAD="$stand_in" "$launcher"
expect "started through a link" 3 "calvendra: using the simulated sensor
$(started "$data_dir" "$sim_library")" \
  CALVENDRA_SENSOR=sim "$scratch/elsewhere/calvendra"
expect "CALVENDRA_PREFIX without a simulated sensor" 3 "calvendra: no simulated sensor installed; running without a sensor
$(started "$bare/share/calvendra" "")" \
  CALVENDRA_SENSOR=sim CALVENDRA_PREFIX="$bare" "$launcher"
expect "unknown sensor choice" 64 "calvendra: CALVENDRA_SENSOR must be real, sim or auto" \
  CALVENDRA_SENSOR=camera "$launcher"
if [[ -e /dev/i2c-1 ]]; then
  expect "auto with a bus" 3 "calvendra: using the sensor on /dev/i2c-1
$(started "$data_dir" "")" "$launcher"
else
  expect "auto without a bus" 3 "calvendra: no sensor on /dev/i2c-1, using the simulated sensor
$(started "$data_dir" "$sim_library")" "$launcher"
fi

# `calvendra doctor` runs the installed tool in the viewer's place: from the
# data folder, on the real sensor unless asked for the simulated one, with the
# launcher's own line on standard error only.
tool=$prefix/bin/calvendra-tool
if [[ -x "$tool" ]]; then
  cat >"$tool" <<'TOOL'
#!/bin/sh
echo "tool cwd=$PWD preload=${LD_PRELOAD:-} args=$*"
exit 1
TOOL
  expect "doctor on the real sensor" 1 "calvendra: using the sensor on /dev/i2c-1
tool cwd=$data_dir preload= args=doctor --json" "$launcher" doctor --json
  expect "doctor on the simulated sensor" 1 "calvendra: using the simulated sensor
tool cwd=$data_dir preload=$sim_library args=doctor" CALVENDRA_SENSOR=sim "$launcher" doctor
  expect "doctor's standard output is its report alone" 0 "tool cwd=$data_dir preload= args=doctor" \
    sh -c '"$1" doctor 2>/dev/null; [ $? -eq 1 ]' sh "$launcher"
fi

((failures == 0)) || exit 1
echo "launcher: all cases passed"
