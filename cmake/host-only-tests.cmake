# Writes to OUTPUT, one a line, the tests of a cross build that ctest would run
# directly on the build machine: those neither run through the emulator (the
# toolchain file's CMAKE_CROSSCOMPILING_EMULATOR, which ctest prepends for test
# commands that are target executables) nor given it through the environment
# variable CALVENDRA_TARGET_EMULATOR (a test script that starts target
# programs itself prefixes them with it). Such a test would try to execute
# aarch64 binaries on the host, so the cross stage leaves it to the native build.
#
#   ctest --test-dir build-aarch64 --show-only=json-v1 >tests.json
#   cmake -DTESTS_JSON=tests.json -DOUTPUT=host-only.txt -P cmake/host-only-tests.cmake
cmake_minimum_required(VERSION 3.19)

file(READ "${TESTS_JSON}" json)
file(WRITE "${OUTPUT}" "")
string(JSON test_count LENGTH "${json}" tests)
if(test_count EQUAL 0)
  return()
endif()
math(EXPR last "${test_count} - 1")

function(knows_emulator index result)
  set(${result} FALSE PARENT_SCOPE)
  string(JSON program ERROR_VARIABLE missing GET "${json}" tests ${index} command 0)
  if(NOT missing AND program MATCHES "qemu-[a-z0-9_]+(-static)?$")
    set(${result} TRUE PARENT_SCOPE)
    return()
  endif()
  string(JSON property_count ERROR_VARIABLE missing LENGTH "${json}" tests ${index} properties)
  if(missing OR property_count EQUAL 0)
    return()
  endif()
  math(EXPR last_property "${property_count} - 1")
  foreach(p RANGE ${last_property})
    string(JSON name GET "${json}" tests ${index} properties ${p} name)
    if(name STREQUAL "ENVIRONMENT")
      string(JSON variables GET "${json}" tests ${index} properties ${p} value)
      if(variables MATCHES "\"CALVENDRA_TARGET_EMULATOR=")
        set(${result} TRUE PARENT_SCOPE)
      endif()
    endif()
  endforeach()
endfunction()

foreach(i RANGE ${last})
  knows_emulator(${i} ok)
  if(NOT ok)
    string(JSON test_name GET "${json}" tests ${i} name)
    file(APPEND "${OUTPUT}" "${test_name}\n")
  endif()
endforeach()
