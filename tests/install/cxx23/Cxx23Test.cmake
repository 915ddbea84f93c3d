# cmake -P script, run by the test install.Cxx23: installs the build into a
# scratch prefix, then builds and runs the C++23 consumer beside this file, and
# keel's examples added to that project from keel's source tree.
include(${CMAKE_CURRENT_LIST_DIR}/../Run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${KEEL_BUILD_DIR} --prefix ${prefix})
foreach(f include/keel/testing/Matchers.hpp lib/cmake/keel/keelTestingTargets.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

string(REPLACE ";" ":" dependency_path "${DEPENDENCY_PREFIXES}")
set(ENV{CMAKE_PREFIX_PATH} "${dependency_path}")
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK_DIR}/build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DKEEL_EXAMPLES_DIR=${KEEL_SOURCE_DIR}/examples)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/cxx23_consumer)
if(NOT last_output MATCHES "cxx23 consumer ok\n$")
  message(FATAL_ERROR "unexpected C++23 consumer output: ${last_output}")
endif()

# The examples, built from keel's source tree against the installed package
# (their outputs are checked by the examples.* tests of keel's own build).
foreach(example first_error results_and_try cause_chain worker_pool waiting_take
                array_list_range gtest_checks)
  if(NOT EXISTS ${WORK_DIR}/build/keel-examples/example_${example})
    message(FATAL_ERROR "example not built against the installed package: ${example}")
  endif()
  run(${WORK_DIR}/build/keel-examples/example_${example})
endforeach()
