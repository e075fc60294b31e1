# Frame pictures and files: the viewer's false colour, the CSV and PNG files,
# drawn and encoded by the picture library (which the tools build too when
# imaging/ is left out).
if(NOT TARGET calvendra_export)
  if(NOT TARGET calvendra_imaging)
    add_subdirectory(${PROJECT_SOURCE_DIR}/imaging ${PROJECT_BINARY_DIR}/imaging)
  endif()
  add_library(calvendra_export STATIC
    ${CMAKE_CURRENT_LIST_DIR}/false_colour.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_files.cpp)
  target_include_directories(calvendra_export PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(calvendra_export PUBLIC calvendra_imaging PRIVATE calvendra_viewer_colour)
endif()
