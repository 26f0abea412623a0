# Installs the library alone to a fresh prefix, then configures, builds and
# runs the example programs against the installed package, as a project
# outside the tree would.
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
foreach(header orbel/orbel.hpp orbel/rc_ptr.hpp orbel/acquire_retire_ebr.hpp)
  if(NOT EXISTS "${prefix}/include/${header}")
    message(FATAL_ERROR "the installed prefix has no ${header}")
  endif()
endforeach()
step("configure the examples"
  ${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples" -B "${WORK_DIR}/examples" -G "${GENERATOR}"
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
step("build the examples" ${CMAKE_COMMAND} --build "${WORK_DIR}/examples")
foreach(example treiber_stack shared_config marked_counter ms_queue)
  step("run ${example}" "${WORK_DIR}/examples/orbel_example_${example}")
  message(STATUS "${step_output}")
endforeach()
