# cmake -P script: see CMakeLists.txt beside it. Builds the .deb and the
# archive of this build, unpacks the .deb into a scratch root and builds the
# consumer against the packaged files.
include(${CMAKE_CURRENT_LIST_DIR}/Run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
# Both of the generators the build names (CPACK_GENERATOR).
run(${CPACK} --config ${KEEL_BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/package)
file(GLOB deb ${WORK_DIR}/package/*.deb)
list(LENGTH deb count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb, got: ${deb}")
endif()

run(dpkg-deb --field ${deb} Package Version Depends)
foreach(field "Package: keel" "Version: ${KEEL_VERSION}"
              "Depends: libfmt-dev (>= 9), libgcc-12-dev")
  string(FIND "${last_output}" "${field}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package's control has no \"${field}\":\n${last_output}")
  endif()
endforeach()

set(root ${WORK_DIR}/root)
run(dpkg-deb -x ${deb} ${root})
foreach(f usr/include/keel/exceptions/Exception.hpp usr/lib/${KEEL_LIBRARY}
          usr/lib/cmake/keel/keelConfig.cmake usr/share/doc/keel/LICENSE)
  if(NOT EXISTS ${root}/${f})
    message(FATAL_ERROR "not in the package: ${f}")
  endif()
endforeach()
# keel.pc names where the package puts its files, not where it was staged.
# So does the archive's, which holds the same tree under its top directory.
file(GLOB tgz ${WORK_DIR}/package/*.tar.gz)
file(MAKE_DIRECTORY ${WORK_DIR}/archive)
run(${CMAKE_COMMAND} -E chdir ${WORK_DIR}/archive ${CMAKE_COMMAND} -E tar xzf ${tgz})
file(GLOB archive_pc ${WORK_DIR}/archive/*/usr/lib/pkgconfig/keel.pc)
if(NOT archive_pc)
  message(FATAL_ERROR "the archive has no keel.pc")
endif()
foreach(pc_file ${root}/usr/lib/pkgconfig/keel.pc ${archive_pc})
  file(READ ${pc_file} pc)
  if(NOT pc MATCHES "^prefix=/usr\n")
    message(FATAL_ERROR "the packaged ${pc_file} does not name /usr:\n${pc}")
  endif()
endforeach()

# The CMake package finds its files relative to itself, so the unpacked root
# serves as the prefix.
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
