# cmake -P script: see CMakeLists.txt beside it. Builds the .deb and the
# archive of this build, installs the .deb with dpkg and builds the consumer
# against the installed files, through find_package and through pkg-config.
include(${CMAKE_CURRENT_LIST_DIR}/Run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
# Both of the generators the build names (CPACK_GENERATOR).
run(${CPACK} --config ${KEEL_BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/package)
file(GLOB deb ${WORK_DIR}/package/*.deb)
list(LENGTH deb count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb, got: ${deb}")
endif()

run(dpkg-deb --field ${deb} Package Version Depends Maintainer)
foreach(field "Package: keel" "Version: ${KEEL_VERSION}"
              "Depends: libfmt-dev (>= 9), libgcc-12-dev")
  string(FIND "${last_output}" "${field}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package's control has no \"${field}\":\n${last_output}")
  endif()
endforeach()
# Debian's form: a name, then an address in angle brackets.
if(NOT last_output MATCHES "\nMaintainer: [^<\n]+ <[^@> \n]+@[^> \n]+>\n")
  message(FATAL_ERROR "the package's Maintainer is no \"name <address>\":\n${last_output}")
endif()

# keel.pc names where the package puts its files, not where it was staged.
# So does the archive's, which holds the .deb's tree under its top directory.
file(GLOB tgz ${WORK_DIR}/package/*.tar.gz)
file(MAKE_DIRECTORY ${WORK_DIR}/archive)
run(${CMAKE_COMMAND} -E chdir ${WORK_DIR}/archive ${CMAKE_COMMAND} -E tar xzf ${tgz})
file(GLOB archive_pc ${WORK_DIR}/archive/*/usr/lib/pkgconfig/keel.pc)
if(NOT archive_pc)
  message(FATAL_ERROR "the archive has no keel.pc")
endif()
run(dpkg-deb -x ${deb} ${WORK_DIR}/unpacked)
foreach(pc_file ${WORK_DIR}/unpacked/usr/lib/pkgconfig/keel.pc ${archive_pc})
  file(READ ${pc_file} pc)
  if(NOT pc MATCHES "^prefix=/usr\n")
    message(FATAL_ERROR "the packaged ${pc_file} does not name /usr:\n${pc}")
  endif()
endforeach()

# dpkg installs the package into a scratch root, with a copy of this
# machine's package database: the dependencies are checked against what the
# machine has, and nothing of the machine changes. dpkg must run as root (it
# gives the files to root), as CI does.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  message("install.Package skipped: installing with dpkg needs root (CI runs as root)")
  return()
endif()
set(root ${WORK_DIR}/root)
file(MAKE_DIRECTORY ${root})
run(cp -a /var/lib/dpkg ${WORK_DIR}/dpkg)
set(dpkg dpkg --admindir=${WORK_DIR}/dpkg --instdir=${root})
run(${dpkg} -i ${deb})
run(${dpkg} --status keel)
if(NOT last_output MATCHES "\nStatus: install ok installed\n")
  message(FATAL_ERROR "the package is not installed:\n${last_output}")
endif()
foreach(f usr/include/keel/exceptions/Exception.hpp usr/lib/${KEEL_LIBRARY}
          usr/lib/cmake/keel/keelConfig.cmake usr/lib/pkgconfig/keel.pc
          usr/share/doc/keel/LICENSE usr/share/doc/keel/copyright)
  if(NOT EXISTS ${root}/${f})
    message(FATAL_ERROR "not installed by the package: ${f}")
  endif()
endforeach()
file(READ ${root}/usr/share/doc/keel/copyright copyright)
if(NOT copyright MATCHES "^Format: [^\n]+/copyright-format/1.0/\n.*\nFiles: \\*\nCopyright: [^\n]+\nLicense: Expat\n MIT License\n \\.\n")
  message(FATAL_ERROR "the package's copyright file is not in Debian's format:\n${copyright}")
endif()

# The CMake package finds its files relative to itself, so the scratch root's
# usr serves as the prefix.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G Ninja
    -DCMAKE_PREFIX_PATH=${root}/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
if(KEEL_SHARED)
  set(ENV{LD_LIBRARY_PATH} ${root}/usr/lib)
endif()
run(${WORK_DIR}/build/consumer)
if(NOT last_output MATCHES "^consumer ok ${KEEL_VERSION}\n")
  message(FATAL_ERROR "unexpected consumer output: ${last_output}")
endif()

# pkg-config reads the installed keel.pc as it would on a machine with the
# package installed; the scratch root is its sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
set(ENV{PKG_CONFIG_PATH} ${root}/usr/lib/pkgconfig)
run(pkg-config --cflags --libs keel)
string(STRIP "${last_output}" pc_flags)
if(NOT pc_flags MATCHES "(^| )-I${root}/usr/include( |$)")
  message(FATAL_ERROR "the installed keel.pc does not name the installed headers: ${pc_flags}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
run(${CXX} -std=c++20 -g ${extra} ${CONSUMER_DIR}/consumer.cpp -o ${WORK_DIR}/consumer-pc ${pc_flags})
run(${WORK_DIR}/consumer-pc)
if(NOT last_output MATCHES "^consumer ok ${KEEL_VERSION}\n")
  message(FATAL_ERROR "unexpected pkg-config consumer output: ${last_output}")
endif()

# Removing the package leaves none of its files.
run(${dpkg} -r keel)
file(GLOB_RECURSE left LIST_DIRECTORIES false ${root}/*)
if(left)
  message(FATAL_ERROR "files left after dpkg -r keel: ${left}")
endif()

# The dependencies are real: without {fmt} in the database, dpkg leaves the
# package unconfigured.
file(READ ${WORK_DIR}/dpkg/status status)
# (A stanza: its lines up to an empty one.)
string(REGEX REPLACE "(^|\n)Package: libfmt-dev\n([^\n]+\n)*\n" "\\1" status_without_fmt "${status}")
if(status_without_fmt STREQUAL status)
  message(FATAL_ERROR "libfmt-dev is not in this machine's package database")
endif()
file(WRITE ${WORK_DIR}/dpkg/status "${status_without_fmt}")
execute_process(COMMAND ${dpkg} -i ${deb} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "keel depends on libfmt-dev")
  message(FATAL_ERROR "dpkg installed keel without {fmt} (${rc}):\n${out}\n${err}")
endif()
