# Sourced by scripts/test.d/60-fresh-root. The Debian archive this machine's
# apt already uses, so that the fresh root comes from the same place (a local
# mirror, a proxy, a snapshot) and the project names no archive of its own.
# shellcheck shell=bash

# apt_archive SUITE [DIR]: the first URI that DIR's apt sources (default
# /etc/apt) give for SUITE with the component main, in the order apt reads
# them: sources.list, then sources.list.d/*.list and *.sources by name. Both
# the one-line form and deb822 stanzas count; disabled stanzas, deb-src and
# URIs debootstrap cannot fetch from (cdrom:, mirror+...) do not. False when
# there is none.
apt_archive() {
  local suite=$1 dir=${2:-/etc/apt} file
  local files=()
  [[ -f "$dir/sources.list" ]] && files+=("$dir/sources.list")
  for file in "$dir"/sources.list.d/*; do
    [[ -f "$file" && ("$file" == *.list || "$file" == *.sources) ]] && files+=("$file")
  done
  ((${#files[@]})) || return 1
  local file_uri
  for file in "${files[@]}"; do
    if [[ "$file" == *.sources ]]; then
      file_uri=$(apt_archive_deb822 "$suite" <"$file")
    else
      file_uri=$(apt_archive_one_line "$suite" <"$file")
    fi
    [[ -n "$file_uri" ]] && { echo "$file_uri"; return 0; }
  done
  return 1
}

# One-line form: deb [options] URI SUITE COMPONENT...
apt_archive_one_line() {
  awk -v suite="$1" '
    { sub(/#.*/, ""); gsub(/\[[^]]*\]/, "") }
    $1 == "deb" && $3 == suite && $2 ~ /^(https?|file):/ {
      for (i = 4; i <= NF; i++) if ($i == "main") { print $2; exit }
    }'
}

# deb822 stanzas: Types, URIs, Suites, Components, Enabled; field names in
# any case, values may continue on indented lines.
apt_archive_deb822() {
  awk -v suite="$1" '
    function has(list, word) { gsub(/[ \t]+/, " ", list); return (" " list " ") ~ (" " word " ") }
    function stanza_end(   n, uris, i) {
      if (has(f["types"], "deb") && has(f["suites"], suite) && has(f["components"], "main") &&
          tolower(f["enabled"]) !~ /no/) {
        n = split(f["uris"], uris, " ")
        for (i = 1; i <= n; i++) if (uris[i] ~ /^(https?|file):/) { print uris[i]; found = 1; exit }
      }
      delete f
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { stanza_end(); next }
    /^[A-Za-z][A-Za-z0-9-]*:/ {
      key = tolower(substr($0, 1, index($0, ":") - 1))
      f[key] = substr($0, index($0, ":") + 1)
      next
    }
    { f[key] = f[key] " " $0 }
    END { if (!found) stanza_end() }'
}
