# Lays the bundle out under STAGE from the install rules of the component "bundle", quietly:
#   cmake -DBUILD_DIR=<build> -DSTAGE=<dir> -P LayOutBundle.cmake
file(REMOVE_RECURSE "${STAGE}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${STAGE}"
          ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component bundle
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "laying out the bundle failed:\n${output}")
endif()
