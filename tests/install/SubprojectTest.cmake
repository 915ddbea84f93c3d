# cmake -P script: see tests/install.cmake. Builds and runs the consumer with
# keel as a subproject (KEEL_HOW: add_subdirectory or FetchContent).
include(${CMAKE_CURRENT_LIST_DIR}/Run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR}/../subproject -B ${WORK_DIR} -G Ninja
    -DKEEL_HOW=${KEEL_HOW} -DKEEL_SOURCE_DIR=${KEEL_SOURCE_DIR} -DCONSUMER_DIR=${CONSUMER_DIR}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR})
run(${WORK_DIR}/consumer)
if(NOT last_output MATCHES "^consumer ok ${KEEL_VERSION}\n")
  message(FATAL_ERROR "unexpected consumer output: ${last_output}")
endif()
