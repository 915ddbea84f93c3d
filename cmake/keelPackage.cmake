# Packages of the install (`cpack -G TGZ` or `-G DEB` in a build directory):
# headers, library, CMake package and keel.pc under /usr.
set(CPACK_PACKAGE_NAME keel)
set(CPACK_PACKAGE_VENDOR "the keel authors")
set(CPACK_PACKAGE_CONTACT "the keel authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# {fmt} and Threads for the CMake package and keel.pc; libbacktrace (GCC's)
# for a static libkeel_exceptions, which names it to the consumer's link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libfmt-dev (>= 9), libgcc-12-dev")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/keelPackageGenerators.cmake)
include(CPack)
