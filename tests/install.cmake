# Installs this build into a scratch prefix, then builds and runs a small
# consumer against it, once through find_package(keel) and once through
# pkg-config.
add_test(NAME install.Consumer
  COMMAND ${CMAKE_COMMAND}
    -DKEEL_BUILD_DIR=${PROJECT_BINARY_DIR}
    -DCONSUMER_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install/consumer
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-test
    -DKEEL_VERSION=${PROJECT_VERSION}
    -DCXX=${CMAKE_CXX_COMPILER}
    "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
    -P ${CMAKE_CURRENT_SOURCE_DIR}/install/InstallTest.cmake)
set_tests_properties(install.Consumer PROPERTIES TIMEOUT 300)

# The same consumer with keel's sources in its own build.
foreach(how add_subdirectory FetchContent)
  add_test(NAME install.${how}
    COMMAND ${CMAKE_COMMAND}
      -DKEEL_HOW=${how}
      -DKEEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DKEEL_VERSION=${PROJECT_VERSION}
      -DCONSUMER_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install/consumer
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/subproject-${how}
      -DCXX=${CMAKE_CXX_COMPILER}
      "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/install/SubprojectTest.cmake)
  set_tests_properties(install.${how} PROPERTIES TIMEOUT 300)
endforeach()
