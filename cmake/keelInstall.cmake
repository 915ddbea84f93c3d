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

configure_package_config_file(cmake/keelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/keelConfig.cmake INSTALL_DESTINATION ${KEEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/keelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/keelConfig.cmake ${PROJECT_BINARY_DIR}/keelConfigVersion.cmake
        DESTINATION ${KEEL_CMAKE_DIR})

# The .pc file takes its prefix from where it is installed, so that
# `cmake --install --prefix X` gives a correct file.
file(RELATIVE_PATH KEEL_PC_TO_PREFIX "/keel-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/keel-prefix")
configure_file(cmake/keel.pc.in ${PROJECT_BINARY_DIR}/keel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/keel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
