# Install rules: headers, libraries, keelConfig.cmake and keel.pc.
# exceptions/internal/ holds headers the public ones include (installed, not
# documented) beside the library's private ones: capture and symbolizer.
install(DIRECTORY keel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.hpp"
        PATTERN "exceptions/internal/Capture.hpp" EXCLUDE
        PATTERN "exceptions/internal/Symbolizer.hpp" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/generated/keel/Version.hpp
              ${PROJECT_BINARY_DIR}/generated/keel/Export.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keel)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/keel)

install(TARGETS keel_exceptions keel_lang keel_collections keel
        EXPORT keelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KEEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/keel)
install(EXPORT keelTargets NAMESPACE keel:: DESTINATION ${KEEL_CMAKE_DIR})
# The matchers in an export set of their own: keelConfig.cmake reads it only
# when the testing component is asked for, once GoogleTest is found.
install(TARGETS keel_testing EXPORT keelTestingTargets)
install(EXPORT keelTestingTargets NAMESPACE keel:: DESTINATION ${KEEL_CMAKE_DIR})

configure_package_config_file(cmake/keelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/keelConfig.cmake INSTALL_DESTINATION ${KEEL_CMAKE_DIR})
# Before 1.0 a minor release may break the API, so 0.2 does not satisfy a
# request for 0.1; from 1.0 on, the major version decides.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(keel_compatibility SameMinorVersion)
else()
  set(keel_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/keelConfigVersion.cmake
  COMPATIBILITY ${keel_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/keelConfig.cmake ${PROJECT_BINARY_DIR}/keelConfigVersion.cmake
        DESTINATION ${KEEL_CMAKE_DIR})

# keel.pc names the prefix it is installed to, written when it is installed
# (`cmake --install --prefix X` gives X). A prefix relative to ${pcfiledir}
# would put "lib/pkgconfig/../../include" into every consumer's compile line,
# and so into the file names of its traces. The prefix stays a placeholder in
# the configured file and is filled in at install time.
set(KEEL_PC_PREFIX "@KEEL_PC_PREFIX@")
configure_file(cmake/keel.pc.in ${PROJECT_BINARY_DIR}/keel.pc.in @ONLY)
# Each install writes its own copy (installs of one build may run at once).
install(CODE "
  set(KEEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(SHA1 keel_pc_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(keel_pc_dir \"${PROJECT_BINARY_DIR}/pc/\${keel_pc_dir}\")
  configure_file(\"${PROJECT_BINARY_DIR}/keel.pc.in\" \"\${keel_pc_dir}/keel.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"\${keel_pc_dir}/keel.pc\")")
