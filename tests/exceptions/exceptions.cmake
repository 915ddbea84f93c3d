# Exceptions tests that need more than a source in exceptions_test.

# A program that names none of the predefined records: it holds them anyway,
# made before its first static initializer. It exports its symbols, so that
# the test finds the records with dlsym instead of naming them.
keel_test(exceptions_predefined_test ${CMAKE_CURRENT_LIST_DIR}/PredefinedRecordsTest.cpp)
set_target_properties(exceptions_predefined_test PROPERTIES ENABLE_EXPORTS ON)
target_link_libraries(exceptions_predefined_test PRIVATE ${CMAKE_DL_LIBS})

# A module that the symbolizer meets only after its first look-up, loaded by
# a relative path; one of its sources carries no debug information.
add_library(exceptions_probe MODULE
  ${CMAKE_CURRENT_LIST_DIR}/probe/Probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/probe/ProbeNoDebug.cpp)
target_compile_options(exceptions_probe PRIVATE ${keel_warnings} -g)
target_include_directories(exceptions_probe PRIVATE ${PROJECT_SOURCE_DIR})
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/probe/ProbeNoDebug.cpp
                            PROPERTIES COMPILE_OPTIONS -g0)

keel_test(exceptions_dlopen_test ${CMAKE_CURRENT_LIST_DIR}/DlopenTest.cpp)
target_compile_definitions(exceptions_dlopen_test PRIVATE
  KEEL_PROBE_MODULE="$<TARGET_FILE:exceptions_probe>")
target_link_libraries(exceptions_dlopen_test PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(exceptions_dlopen_test exceptions_probe)
