#!/usr/bin/env bash
# The fresh-root stage takes its archive from the machine's apt sources: each
# case is an /etc/apt of its own and the URI apt_archive must find there
# ("none": it must find nothing and say so by its status).
set -euo pipefail
source scripts/lib/apt-archive.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/apt-archive-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME EXPECTED: runs apt_archive bookworm on $work/NAME.
check() {
  local name=$1 expected=$2 found
  found=$(apt_archive bookworm "$work/$name") || found=none
  if [[ "$found" != "$expected" ]]; then
    echo "FAIL $name: expected $expected, found $found"
    failures=$((failures + 1))
  fi
}

# source NAME FILE: standard input becomes $work/NAME/FILE.
source_file() {
  mkdir -p "$(dirname "$work/$1/$2")"
  cat >"$work/$1/$2"
}

source_file security-first sources.list.d/debian.sources <<'END'
Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
# a comment inside the stanza
URIs: http://main.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
END
check security-first http://main.example/debian

source_file disabled-and-src sources.list.d/a.sources <<'END'
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://source.example/debian
Suites: bookworm
Components: main

types: deb deb-src
uris:
 cdrom:[Debian 12]/
 http://continued.example/debian
suites:	bookworm
components:	main
END
check disabled-and-src http://continued.example/debian

source_file no-main sources.list.d/a.sources <<'END'
Types: deb
URIs: http://contrib.example/debian
Suites: bookworm
Components: contrib non-free
END
check no-main none

source_file one-line sources.list <<'END'
# deb http://commented.example/debian bookworm main
deb-src http://source.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://options.example/debian bookworm main non-free
END
check one-line http://options.example/debian

source_file other-suite sources.list <<'END'
deb http://old.example/debian bullseye main
deb mirror+file:/etc/apt/mirrors.txt bookworm main
END
check other-suite none

# apt reads sources.list first, then sources.list.d by name.
source_file order sources.list <<'END'
deb http://first.example/debian bookworm main
END
source_file order sources.list.d/00.sources <<'END'
Types: deb
URIs: http://second.example/debian
Suites: bookworm
Components: main
END
check order http://first.example/debian
source_file by-name sources.list.d/b.list <<'END'
deb file:/srv/mirror/debian bookworm main
END
source_file by-name sources.list.d/a.sources <<'END'
Types: deb
URIs: https://secure.example/debian
Suites: bookworm
Components: main
END
source_file by-name sources.list.d/0.sources.disabled <<'END'
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
END
check by-name https://secure.example/debian

mkdir -p "$work/empty/sources.list.d"
check empty none

((failures == 0)) && echo "apt_archive: all cases found what apt would use"
exit $((failures > 0))
