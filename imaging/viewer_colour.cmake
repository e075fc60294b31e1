# The viewer's false colour, with no other dependency: the viewer builds it
# without the rest of the picture library (and so without libpng and libjpeg).
if(NOT TARGET calvendra_viewer_colour)
  add_library(calvendra_viewer_colour STATIC ${CMAKE_CURRENT_LIST_DIR}/viewer_colour.cpp)
  target_include_directories(calvendra_viewer_colour PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(calvendra_viewer_colour PRIVATE -ffp-contract=off)
endif()
