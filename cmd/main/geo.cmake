# geotrace_geo: the process's HTTPS client and getGeoStr.
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)

add_library(geotrace_geo
  ${CMAKE_CURRENT_LIST_DIR}/geo_lookup.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_rules.cc
)
target_include_directories(geotrace_geo PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(geotrace_geo PUBLIC geotrace_geojson CURL::libcurl ZLIB::ZLIB)
# The service's base address is fixed at build time; see README.md.
target_compile_definitions(geotrace_geo PRIVATE
  GEOTRACE_GEO_SERVICE_BASE="${GEOTRACE_GEO_SERVICE_BASE}")
