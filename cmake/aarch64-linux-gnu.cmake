# Cross build for 64-bit ARM Linux with Debian's cross compiler and multiarch
# (:arm64) development packages, the test binaries run under qemu-aarch64.
#
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
#
# Packages: scripts/packages/aarch64.list. The -ffp-contract=off that the
# temperature arithmetic depends on comes from the top CMakeLists.txt, not from
# here, so the native and cross builds cannot drift apart.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CALVENDRA_TARGET_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${CALVENDRA_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CALVENDRA_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CALVENDRA_TARGET_TRIPLET})

# The C library of the cross compiler lives below /usr/aarch64-linux-gnu; the
# :arm64 packages (GoogleTest, SDL2, ...) install into the multiarch folders
# /usr/lib/aarch64-linux-gnu and /usr/include below the root.
set(CMAKE_FIND_ROOT_PATH /usr/${CALVENDRA_TARGET_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must describe the target's libraries, never the build machine's.
# Debian's pkgconf:arm64 provides the triplet-prefixed wrapper; the search path
# is pinned as well in case a plain pkg-config gets picked.
find_program(CALVENDRA_TARGET_PKG_CONFIG ${CALVENDRA_TARGET_TRIPLET}-pkg-config)
if(CALVENDRA_TARGET_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${CALVENDRA_TARGET_PKG_CONFIG} CACHE FILEPATH "pkg-config for the target")
endif()
set(CALVENDRA_TARGET_PKG_CONFIG_LIBDIR
    "/usr/lib/${CALVENDRA_TARGET_TRIPLET}/pkgconfig:/usr/lib/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# The :arm64 packages that cannot be installed beside the build machine's own
# (GStreamer's RTSP server) are unpacked by scripts/aarch64-overlay into a
# root of their own; their pkg-config files there name that root. Without it
# the build leaves those components out. On an aarch64 machine they are
# simply installed.
set(CALVENDRA_TARGET_OVERLAY ${CMAKE_CURRENT_LIST_DIR}/../.cache/aarch64-overlay)
get_filename_component(CALVENDRA_TARGET_OVERLAY ${CALVENDRA_TARGET_OVERLAY} ABSOLUTE)
set(CALVENDRA_TARGET_LIBRARY_PATH /usr/${CALVENDRA_TARGET_TRIPLET}/lib)
if(NOT CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$"
   AND EXISTS ${CALVENDRA_TARGET_OVERLAY}/stamp)
  set(CALVENDRA_TARGET_PKG_CONFIG_LIBDIR
      "${CALVENDRA_TARGET_OVERLAY}/root/usr/lib/${CALVENDRA_TARGET_TRIPLET}/pkgconfig:${CALVENDRA_TARGET_PKG_CONFIG_LIBDIR}")
  string(APPEND CALVENDRA_TARGET_LIBRARY_PATH
         ":${CALVENDRA_TARGET_OVERLAY}/root/usr/lib/${CALVENDRA_TARGET_TRIPLET}")
  # The RTSP pipeline's GStreamer plugins, for the tests that run it.
  set(CALVENDRA_TARGET_GST_PLUGIN_DIR ${CALVENDRA_TARGET_OVERLAY}/plugins)
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${CALVENDRA_TARGET_PKG_CONFIG_LIBDIR}")

# ctest (and gtest_discover_tests) run every target binary through qemu. The
# -L prefix makes qemu take the dynamic loader from the cross C library; the
# library path makes that loader take libc and libstdc++ from the same build
# rather than the multiarch copies that ld.so.cache lists first, since glibc
# does not support a loader and libc from different builds. Everything else
# (SDL2, X11, ...) still resolves to the multiarch :arm64 packages, or to the
# overlay's libraries. On an
# aarch64 machine the same file gives a native build that runs its tests as
# they are.
if(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CMAKE_CROSSCOMPILING_EMULATOR "")
else()
  find_program(CALVENDRA_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
  if(CALVENDRA_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${CALVENDRA_QEMU_AARCH64} -L /usr/${CALVENDRA_TARGET_TRIPLET}
        -E LD_LIBRARY_PATH=${CALVENDRA_TARGET_LIBRARY_PATH})
  else()
    message(WARNING "qemu-aarch64 not found (Debian package qemu-user): "
                    "the aarch64 binaries build but ctest cannot run them here")
  endif()
endif()
