# The library tests of the cross build, run by ctest through the target
# emulator: the target's interpreter (target_python.c on the target's
# libpython), the module just built and the target's numpy, which
# target-numpy unpacks into CALVENDRA_TARGET_PYTHON_SITE (scripts/test.d/20-aarch64
# does). Without that numpy the test is reported as skipped.
if(NOT CALVENDRA_PYTHON_CONFIG)
  return()
endif()
execute_process(COMMAND ${CALVENDRA_PYTHON_CONFIG} --embed --ldflags
  OUTPUT_VARIABLE python_ldflags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  return()
endif()
separate_arguments(python_ldflags UNIX_COMMAND "${python_ldflags}")

add_executable(calvendra_target_python target_python.c)
target_link_libraries(calvendra_target_python PRIVATE calvendra_python_headers ${python_ldflags})

set(CALVENDRA_TARGET_PYTHON_SITE ${CMAKE_BINARY_DIR}/python/target-site
    CACHE PATH "Where the target's numpy is unpacked for the cross build's Python tests")
set(skip_without_numpy "
import sys
try:
    import numpy
except ImportError:
    print('no target numpy in ${CALVENDRA_TARGET_PYTHON_SITE} (python/tests/target-numpy)')
    sys.exit(77)
import pytest
sys.exit(pytest.main(sys.argv[1:]))
")
add_test(NAME python_library
  COMMAND calvendra_target_python -c "${skip_without_numpy}"
    -q -p no:cacheprovider --basetemp=${CMAKE_CURRENT_BINARY_DIR}/pytest-target-library
    ${CMAKE_CURRENT_SOURCE_DIR}/test_library.py)
set_tests_properties(python_library PROPERTIES
  SKIP_RETURN_CODE 77
  ENVIRONMENT "PYTHONHOME=/usr;PYTHONDONTWRITEBYTECODE=1;PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR}/..:${CALVENDRA_TARGET_PYTHON_SITE};CALVENDRA_GOLDEN_DIR=${PROJECT_SOURCE_DIR}/tests/golden")
