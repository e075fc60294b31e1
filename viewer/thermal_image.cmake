# The viewer's portrait turn and min/max search over its false colour, without
# SDL: the tools' tests compare exported pictures with it, so they build it
# when viewer/ is left out.
include(${PROJECT_SOURCE_DIR}/imaging/viewer_colour.cmake)
if(NOT TARGET calvendra_thermal_image)
  add_library(calvendra_thermal_image STATIC ${CMAKE_CURRENT_LIST_DIR}/thermal_image.cpp)
  target_include_directories(calvendra_thermal_image PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(calvendra_thermal_image PUBLIC calvendra_viewer_colour calvendra_grid)
endif()
