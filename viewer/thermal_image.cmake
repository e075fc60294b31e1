# The viewer's false colour, portrait turn and min/max search, without SDL:
# exported pictures are drawn with it too, so tools/ builds it when viewer/
# is left out.
if(NOT TARGET calvendra_thermal_image)
  add_library(calvendra_thermal_image STATIC ${CMAKE_CURRENT_LIST_DIR}/thermal_image.cpp)
  target_include_directories(calvendra_thermal_image PUBLIC ${PROJECT_SOURCE_DIR})
endif()
