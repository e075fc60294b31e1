# Sourced by the test stages. scripts/test builds the release tree (build/)
# first, with every component and the project's release flags; a stage that
# needs some of its targets builds them there (nothing to do when they are up
# to date) instead of configuring and building a tree of its own.
# shellcheck shell=bash

# release_build_has COMPONENT...: true when build/ is this checkout's Release
# tree, native, without sanitizers, with each COMPONENT switched on.
release_build_has() {
  local cache=build/CMakeCache.txt component
  [[ -f "$cache" ]] || return 1
  cache_is() { grep -qx "$1:[A-Z]*=$2" "$cache"; }
  cache_is CMAKE_HOME_DIRECTORY "$PWD" && cache_is CMAKE_BUILD_TYPE Release &&
    cache_is CALVENDRA_SANITIZE OFF && ! grep -q '^CMAKE_TOOLCHAIN_FILE:' "$cache" || return 1
  for component in "$@"; do
    cache_is "CALVENDRA_WITH_${component^^}" ON || return 1
  done
}
