# geotrace_geo: the process's HTTPS client and getGeoStr.
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)

add_library(geotrace_geo
  ${CMAKE_CURRENT_LIST_DIR}/curl_api.cc
  ${CMAKE_CURRENT_LIST_DIR}/geo_lookup.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_rules.cc
)
target_include_directories(geotrace_geo PUBLIC ${PROJECT_SOURCE_DIR})
# libcurl is loaded at run time (curl_api.cc): only its headers at build
# time, so that the program does not load its shared objects before main.
target_include_directories(geotrace_geo SYSTEM PUBLIC ${CURL_INCLUDE_DIRS})
target_link_libraries(geotrace_geo PUBLIC geotrace_geojson ZLIB::ZLIB ${CMAKE_DL_LIBS})
# The service's base address is fixed at build time; see README.md.
target_compile_definitions(geotrace_geo PRIVATE
  GEOTRACE_GEO_SERVICE_BASE="${GEOTRACE_GEO_SERVICE_BASE}")
