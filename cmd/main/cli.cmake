# The program: flag parser, banner, hop report and run driver, and the
# geotrace executable with its install rules.
add_library(geotrace_cli
  ${CMAKE_CURRENT_LIST_DIR}/banner.cc
  ${CMAKE_CURRENT_LIST_DIR}/driver.cc
  ${CMAKE_CURRENT_LIST_DIR}/flags.cc
  ${CMAKE_CURRENT_LIST_DIR}/report.cc
)
target_include_directories(geotrace_cli PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(geotrace_cli PUBLIC geotrace_tracer geotrace_geo)

add_executable(geotrace ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_link_libraries(geotrace PRIVATE geotrace_cli)

install(TARGETS geotrace RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/geotrace.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Raw ICMP sockets need CAP_NET_RAW; giving it to the installed binary lets
# users trace without root. Not every system has setcap or allows it.
install(CODE "set(_geotrace_bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  if(IS_ABSOLUTE "${_geotrace_bindir}")
    set(_geotrace_bin "$ENV{DESTDIR}${_geotrace_bindir}/geotrace")
  else()
    set(_geotrace_bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_geotrace_bindir}/geotrace")
  endif()
  find_program(_geotrace_setcap setcap PATHS /usr/sbin /sbin)
  if(NOT _geotrace_setcap)
    message(STATUS "setcap not found: ${_geotrace_bin} left without cap_net_raw; run it as root or grant the capability by hand")
  else()
    execute_process(COMMAND ${_geotrace_setcap} cap_net_raw+ep ${_geotrace_bin}
                    RESULT_VARIABLE _geotrace_setcap_result ERROR_VARIABLE _geotrace_setcap_error)
    if(_geotrace_setcap_result EQUAL 0)
      message(STATUS "Gave ${_geotrace_bin} the cap_net_raw capability")
    else()
      message(STATUS "setcap cap_net_raw+ep failed (${_geotrace_setcap_error}): ${_geotrace_bin} left without the capability; run it as root or grant it by hand")
    endif()
  endif()
]])
