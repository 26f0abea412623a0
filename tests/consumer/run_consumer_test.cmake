# Installs the library alone to a fresh prefix, then configures, builds and
# runs the consumer project against the installed package.
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch> -DGENERATOR=<gen>
#         -DCXX_COMPILER=<c++> -P run_consumer_test.cmake
foreach(var SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_consumer_test.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${name}: ok")
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

step("configure the library"
  ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/library" -G "${GENERATOR}"
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DORBEL_BUILD_TESTS=OFF -DORBEL_BUILD_BENCH=OFF
  -DORBEL_BUILD_BENCHMARK_SUITE=OFF)
step("install the library" ${CMAKE_COMMAND} --install "${WORK_DIR}/library" --prefix "${prefix}")
if(NOT EXISTS "${prefix}/include/orbel/rc_ptr.hpp")
  message(FATAL_ERROR "the installed prefix has no orbel/rc_ptr.hpp")
endif()
step("configure the consumer"
  ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/consumer" -B "${WORK_DIR}/consumer" -G "${GENERATOR}"
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
step("build the consumer" ${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
step("run the consumer" "${WORK_DIR}/consumer/orbel_consumer")
message(STATUS "${step_output}")
