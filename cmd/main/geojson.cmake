# The geolocation answer record and the strict JSON reader beneath it.
add_library(geotrace_geojson STATIC
  ${CMAKE_CURRENT_LIST_DIR}/geo_response.cc
  ${CMAKE_CURRENT_LIST_DIR}/json_scan.cc
  ${CMAKE_CURRENT_LIST_DIR}/json_string.cc
)
target_include_directories(geotrace_geojson PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(geotrace_geojson PUBLIC geotrace_tracer)
