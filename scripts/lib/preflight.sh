# Sourced by scripts/test and the stages in scripts/test.d, from the top of
# the checkout. Before anything is built it names each command a stage will
# start that is missing, with the package list that should have installed it
# ("60-fresh-root needs debootstrap (scripts/packages/fresh-root.list)"). The
# map is scripts/packages/commands; docs/setup.md says how to extend it.
# shellcheck shell=bash

preflight_table=scripts/packages/commands

# preflight_rows STAGE...: "command list stage..." for each row that names one
# of the stages (all: every row), with only those stages. An arm64 machine
# builds natively and skips the cross toolchain's rows.
preflight_rows() {
  local arch
  arch=$(dpkg --print-architecture 2>/dev/null || true)
  awk -v wanted="$*" -v arch="$arch" '
    BEGIN { n = split(wanted, w, " "); for (i = 1; i <= n; i++) want[w[i]] = 1 }
    { sub(/#.*/, "") }
    NF < 3 || (arch == "arm64" && $2 ~ /^aarch64/) { next }
    {
      stages = ""
      for (i = 3; i <= NF; i++) if ("all" in want || $i in want) stages = stages " " $i
      if (stages != "") print $1, $2 stages
    }' "$preflight_table"
}

# preflight_has COMMAND: on PATH (or in the sbin directories, which a user's
# PATH may lack), or python3:MODULE importable by Debian's python3 (the one
# the tests run; PATH may lead to another).
preflight_has() {
  if [[ "$1" == python3:* ]]; then
    /usr/bin/python3 -c "import ${1#python3:}" >/dev/null 2>&1
  else
    command -v "$1" >/dev/null || [[ -x "/usr/sbin/$1" || -x "/sbin/$1" ]]
  fi
}

# preflight STAGE...: true when every command of those stages is there;
# otherwise one line per missing command on standard error.
preflight() {
  local command list stages what verb missing=0
  while read -r command list stages; do
    preflight_has "$command" && continue
    what=$command
    [[ "$command" == python3:* ]] && what="the Python module ${command#python3:}"
    stages=${stages// /, }
    [[ "$stages" == *,* ]] && verb=need || verb=needs
    echo "$stages $verb $what (scripts/packages/$list)" >&2
    missing=1
  done < <(preflight_rows "$@")
  ((missing == 0)) && return 0
  echo "preflight: scripts/setup installs every list; a list that lacks the package needs it added" >&2
  return 1
}

# preflight_stage: the check at the start of a scripts/test.d stage, by the
# stage's own name; exits with status 1 when something is missing.
preflight_stage() {
  local name
  name=$(basename "$0")
  preflight "$name" || {
    echo "$name: FAILED: commands missing (above)" >&2
    exit 1
  }
}

# preflight_lint: the table itself is sound: each row names a list that
# exists and stages that exist, and no command twice.
preflight_lint() {
  local command list stages stage bad=0
  declare -A seen=()
  while read -r command list stages; do
    [[ -f "scripts/packages/$list" ]] || {
      echo "$preflight_table: $command: no list scripts/packages/$list" >&2
      bad=1
    }
    for stage in $stages; do
      [[ "$stage" == build || "$stage" == tests || -x "scripts/test.d/$stage" ]] || {
        echo "$preflight_table: $command: no stage $stage (build, tests or scripts/test.d/*)" >&2
        bad=1
      }
    done
    [[ -z "${seen[$command]:-}" ]] || {
      echo "$preflight_table: $command is listed twice" >&2
      bad=1
    }
    seen[$command]=1
  done < <(sed 's/#.*//' "$preflight_table" | awk 'NF')
  return "$bad"
}
