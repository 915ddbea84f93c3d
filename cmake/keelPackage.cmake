# Packages of the install (`cpack -G TGZ` or `-G DEB` in a build directory):
# headers, library, CMake package and keel.pc under /usr.
set(CPACK_PACKAGE_NAME keel)
set(CPACK_PACKAGE_VENDOR "the keel authors")
# Debian wants a name and an address; a packager sets their own.
set(KEEL_PACKAGE_MAINTAINER "the keel authors <keel@example.org>" CACHE STRING
    "The packages' maintainer, as \"name <address>\"")
set(CPACK_PACKAGE_CONTACT "${KEEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEEL_PACKAGE_MAINTAINER}")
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

# usr/share/doc/keel/copyright, as Debian packages carry it: LICENSE in the
# machine-readable copyright format (one License paragraph, its text indented
# one space, an empty line written " .").
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE keel_license_lines)
list(FILTER keel_license_lines INCLUDE REGEX "^Copyright ")
list(GET keel_license_lines 0 keel_copyright)
string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" keel_copyright "${keel_copyright}")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE keel_license)
string(STRIP "${keel_license}" keel_license)
string(REPLACE "\n\n" "\n.\n" keel_license "${keel_license}")
string(REPLACE "\n" "\n " keel_license "${keel_license}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: keel

Files: *
Copyright: ${keel_copyright}
License: Expat
 ${keel_license}
")
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/keel)

set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/keelPackageGenerators.cmake)
include(CPack)
