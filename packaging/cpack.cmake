# Debian packages of the build: `cpack -G DEB` in the build directory.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for packages that follow Debian's
# layout (GNUInstallDirs then uses the multiarch library folder).
set(CALVENDRA_PACKAGE_MAINTAINER "Calvendra developers <calvendra@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME calvendra)
set(CPACK_PACKAGE_VENDOR "Calvendra")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${CALVENDRA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# `make package_source`: the tracked tree, not build folders or checkouts.
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/" "/node_modules/" "/Source/Alibaba-PuHuiTi-Medium\\.ttf$")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(CALVENDRA_PYTHON_PACKAGE)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CALVENDRA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The architecture of the target, not of the machine that builds (cross builds).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME calvendra)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "live viewer for a 32x24 far-infrared thermal camera
Shows the temperatures of an I2C far-infrared sensor array as a
false-colour image with its minimum and maximum, on a small display or
a console through SDL's KMS/DRM video driver. Comes with companion
programs, a simulated sensor for boards without one, and example systemd
and udev files for running it as a kiosk.")
# dpkg-shlibdeps names the libraries the programs link; the font is opened
# at run time through a link, so it is declared by hand.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "fonts-dejavu-core")
# The cross build's GStreamer RTSP server comes from the overlay of packages
# that cannot be installed (cmake/aarch64-linux-gnu.cmake): dpkg-shlibdeps
# finds the library there but no installed package that owns it, so its
# package is taken from the overlay's own shlibs lines.
if(TARGET calvendra_service_rtsp AND CALVENDRA_TARGET_GST_PLUGIN_DIR
   AND EXISTS ${CALVENDRA_TARGET_OVERLAY}/shlibs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      ${CALVENDRA_TARGET_OVERLAY}/root/usr/lib/${CALVENDRA_TARGET_TRIPLET})
  file(STRINGS ${CALVENDRA_TARGET_OVERLAY}/shlibs calvendra_rtsp_shlibs
       REGEX "^libgstrtspserver-1\\.0 ")
  foreach(line IN LISTS calvendra_rtsp_shlibs)
    string(REGEX REPLACE "^[^ ]+ [^ ]+ (.+)$" "\\1" dependency "${line}")
    string(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ", ${dependency}")
  endforeach()
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "calvendra-dev")
# The RTSP stream's encoders and payloader are GStreamer plugins, loaded at
# run time; the announcement needs the Avahi daemon.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-ugly, avahi-daemon")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME calvendra-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_ARCHITECTURE ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "sensor library of the Calvendra thermal camera (development files)
Plain functions over caller-owned records for a 32x24 far-infrared sensor
array on I2C: register control, frame acquisition, calibration extraction,
object temperatures and bad-pixel repair, with a Linux i2c-dev transport.
Static libraries, headers, a CMake package (mlx90640-driver) and pkg-config
files (mlx90640-api, mlx90640-driver).")

# The Python package, for the interpreter it was built against (Debian's
# python3 of that minor version) and its numpy.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-calvendra)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${CALVENDRA_PYTHON_VERSION}), \
python3 (<< ${CALVENDRA_PYTHON_NEXT_VERSION}), python3-numpy")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "calvendra, python3-matplotlib")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Python package of the Calvendra thermal camera
The sensor library of a 32x24 far-infrared sensor array from Python, on
numpy arrays: calibration extraction, supply voltage, ambient and object
temperatures, the compensated image and bad-pixel repair, bit for bit the
C library's results; the live sensor on an I2C bus device as a class with
a time-out on every wait; and a reader for recordings made by
calvendra-tool. The calvendra package's simulated sensor lets it run
without hardware.")

include(CPack)
