#!/usr/bin/env bash
# Installs the sensor library of a build into a scratch prefix, then builds and
# runs the out-of-tree consumer against it twice: found as a CMake package,
# and found through pkg-config.
#   consumer_test.sh BUILD_DIR SCRATCH_DIR CXX [EXTRA_FLAGS] [ROOT]
# With ROOT, nothing is installed: the library is the one installed in /usr
# below ROOT (a package unpacked there), and pkg-config sees ROOT as sysroot.
set -euo pipefail
build_dir=$1
scratch=$2
cxx=$3
flags=${4:-}
root=${5:-}
consumer_source=$(cd "$(dirname "$0")/consumer" && pwd)

rm -rf "$scratch"
mkdir -p "$scratch"
if [[ -n "$root" ]]; then
  prefix=$root/usr
  export PKG_CONFIG_SYSROOT_DIR=$root
else
  prefix=$scratch/prefix
  cmake --install "$build_dir" --prefix "$prefix" --component development >"$scratch/install.log"
fi

pc_file=$(find "$prefix" -path '*/pkgconfig/mlx90640-driver.pc' | head -n 1)
[[ -n "$pc_file" ]] || { echo "no mlx90640-driver.pc below $prefix" >&2; exit 1; }

build_consumer() {
  local name=$1
  shift
  echo "--- consumer through $name"
  cmake -S "$consumer_source" -B "$scratch/$name" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    "$@" >"$scratch/$name.configure.log" || { cat "$scratch/$name.configure.log"; return 1; }
  cmake --build "$scratch/$name" >"$scratch/$name.build.log" || { cat "$scratch/$name.build.log"; return 1; }
  "$scratch/$name/consumer"
}

# Nothing of the build tree may leak in: the package alone must be enough.
build_consumer find_package -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
PKG_CONFIG_PATH=$(dirname "$pc_file") PKG_CONFIG_LIBDIR='' \
  build_consumer pkg-config -DCONSUMER_WITH_PKG_CONFIG=ON -DPKG_CONFIG_USE_CMAKE_PREFIX_PATH=OFF
