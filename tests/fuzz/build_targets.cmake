# Configures and builds the clang build of the fuzz targets (the fuzz_build
# test of tests/fuzz/CMakeLists.txt):
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DCXX=clang++ -DCC=clang -P build_targets.cmake
foreach(var SOURCE_DIR BUILD_DIR CXX CC)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set; clang installed? (scripts/install-deps.sh)")
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -DGEOTRACE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target geotrace_fuzz_targets -j2
  COMMAND_ERROR_IS_FATAL ANY)
