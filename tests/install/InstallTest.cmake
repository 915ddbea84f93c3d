# cmake -P script: see CMakeLists.txt beside it.
include(${CMAKE_CURRENT_LIST_DIR}/Run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${KEEL_BUILD_DIR} --prefix ${prefix})

foreach(f include/keel/exceptions/Exception.hpp include/keel/collections/ConcurrentLinkedQueue.hpp
          include/keel/lang/Lang.hpp lib/${KEEL_LIBRARY} lib/cmake/keel/keelConfig.cmake
          lib/pkgconfig/keel.pc include/keel/Version.hpp include/keel/Export.hpp
          share/doc/keel/LICENSE)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(f Capture.hpp Symbolizer.hpp)
  if(EXISTS ${prefix}/include/keel/exceptions/internal/${f})
    message(FATAL_ERROR "a private header was installed: ${f}")
  endif()
endforeach()

if(KEEL_SONAME)
  # The SONAME is versioned, and the library exports keel's API only:
  # nothing of libbacktrace, which is linked into it.
  run(readelf -d ${prefix}/lib/${KEEL_LIBRARY})
  if(NOT last_output MATCHES "Library soname: \\[${KEEL_SONAME}\\]")
    message(FATAL_ERROR "expected SONAME ${KEEL_SONAME}:\n${last_output}")
  endif()
  run(nm -D --defined-only ${prefix}/lib/${KEEL_LIBRARY})
  string(REGEX MATCHALL "[^\n]*backtrace_[^\n]*" leaked "${last_output}")
  if(leaked)
    message(FATAL_ERROR "libbacktrace's symbols are exported: ${leaked}")
  endif()
  run(nm -DC --defined-only ${prefix}/lib/${KEEL_LIBRARY})
  string(REGEX MATCHALL "[^\n]* [TD] [^\n]*" functions "${last_output}")
  foreach(f IN LISTS functions)
    if(NOT f MATCHES " [TD] keel::")
      message(FATAL_ERROR "exported outside keel's namespace: ${f}")
    endif()
  endforeach()
  # No {fmt} type in an exported signature, so that the library's ABI does
  # not change with the {fmt} release it was built with.
  string(REGEX MATCHALL "[^\n]*fmt::[^\n]*" with_fmt "${last_output}")
  if(with_fmt)
    message(FATAL_ERROR "exported with {fmt} types: ${with_fmt}")
  endif()
endif()

# find_package(keel); the dependencies' prefixes through the environment, where
# a list keeps its separators.
string(REPLACE ";" ":" dependency_path "${DEPENDENCY_PREFIXES}")
set(ENV{CMAKE_PREFIX_PATH} "${dependency_path}")
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
if(NOT last_output MATCHES "^consumer ok ${KEEL_VERSION}\n")
  message(FATAL_ERROR "unexpected consumer output: ${last_output}")
endif()
if(KEEL_SONAME)
  run(readelf -d ${WORK_DIR}/build/consumer)
  if(NOT last_output MATCHES "Shared library: \\[${KEEL_SONAME}\\]")
    message(FATAL_ERROR "the consumer does not load ${KEEL_SONAME}:\n${last_output}")
  endif()
endif()

# Which requests the installed package accepts: before 1.0 only the same
# minor version (0.2 may break 0.1's API), and only the components it has.
# Each case: the find_package arguments, then "found" or the text the failed
# configuration must show.
get_filename_component(probe_dir ${CONSUMER_DIR}/../probe ABSOLUTE)
string(REGEX MATCH "^[0-9]+\\.[0-9]+" this_minor "${KEEL_VERSION}")
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+).*" "\\1" major "${KEEL_VERSION}")
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+).*" "\\2" minor "${KEEL_VERSION}")
math(EXPR next_minor "${minor} + 1")
set(probe_cases
  "${this_minor} REQUIRED|found"
  "${this_minor} REQUIRED COMPONENTS exceptions|found"
  "${this_minor} REQUIRED COMPONENTS exceptions collections lang|found"
  "${this_minor} COMPONENTS exceptions OPTIONAL_COMPONENTS nosuch|found"
  "${this_minor} REQUIRED COMPONENTS exceptions testing|found"
  "${this_minor} REQUIRED COMPONENTS exceptions nosuch|keel has no component \"nosuch\" (its components: exceptions, collections, lang, testing)"
  "${major}.${next_minor}|not found")
if(minor GREATER 0)
  math(EXPR previous_minor "${minor} - 1")
  list(APPEND probe_cases "${major}.${previous_minor}|not found")
endif()
foreach(probe_case IN LISTS probe_cases)
  string(REPLACE "|" ";" probe_case "${probe_case}")
  list(GET probe_case 0 find_args)
  list(GET probe_case 1 expected)
  string(REPLACE " " ";" find_args "${find_args}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${probe_dir} -B ${WORK_DIR}/probe -G Ninja
                          -U keel_DIR -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
                          "-DKEEL_FIND_ARGS=${find_args}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\n" " " flat "${out} ${err}")
  string(REGEX REPLACE " +" " " flat "${flat}")
  if(expected STREQUAL "found")
    set(good FALSE)
    if(rc EQUAL 0 AND out MATCHES "probe: found ${KEEL_VERSION}\n")
      set(good TRUE)
    endif()
  elseif(expected STREQUAL "not found")
    set(good FALSE)
    if(rc EQUAL 0 AND out MATCHES "probe: not found\n")
      set(good TRUE)
    endif()
  else()
    string(FIND "${flat}" "${expected}" at)
    set(good FALSE)
    if(NOT rc EQUAL 0 AND at GREATER -1)
      set(good TRUE)
    endif()
  endif()
  if(NOT good)
    list(JOIN find_args " " find_args)
    message(FATAL_ERROR "find_package(keel ${find_args}) with keel ${KEEL_VERSION} installed: "
                        "expected ${expected}, got (${rc}):\n${out}\n${err}")
  endif()
endforeach()

# pkg-config
set(pc_path ${prefix}/lib/pkgconfig)
foreach(p IN LISTS DEPENDENCY_PREFIXES)
  string(APPEND pc_path ":${p}/lib/pkgconfig")
endforeach()
set(ENV{PKG_CONFIG_PATH} ${pc_path})
if(KEEL_SONAME)
  # The CMake consumer above found the shared library through its RPATH; this
  # one is linked by hand, so it is told where the library is.
  set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
endif()
run(pkg-config --cflags --libs keel)
string(STRIP "${last_output}" pc_flags)
# The include directory is named as the consumer would write it: a ".."
# would reach every file name the compiler records, traces' among them.
if(pc_flags MATCHES "/\\.\\./" OR NOT pc_flags MATCHES "-I${prefix}/include( |$)")
  message(FATAL_ERROR "keel.pc does not name ${prefix}/include plainly: ${pc_flags}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
# keel.pc names no language standard: the consumer picks one, C++20 or later
# (this one the newest the compiler knows by a stable name).
if(pc_flags MATCHES "-std=")
  message(FATAL_ERROR "keel.pc sets the language standard: ${pc_flags}")
endif()
run(${CXX} -std=c++2b -g ${extra} ${CONSUMER_DIR}/consumer.cpp -o ${WORK_DIR}/consumer-pc ${pc_flags})
run(${WORK_DIR}/consumer-pc)
if(NOT last_output MATCHES "^consumer ok ${KEEL_VERSION}\n")
  message(FATAL_ERROR "unexpected pkg-config consumer output: ${last_output}")
endif()

# A ThreadSanitizer program against this plain install (a sanitizer build of
# keel is no plain install): eight threads that each make a record, a few
# runs, each to a clean end.
if(NOT CXX_FLAGS MATCHES "-fsanitize")
  run(${CXX} -std=c++20 -g -fsanitize=thread ${CONSUMER_DIR}/tsan_consumer.cpp
      -o ${WORK_DIR}/tsan-consumer ${pc_flags})
  foreach(i RANGE 1 3)
    run(${WORK_DIR}/tsan-consumer)
    if(NOT last_output STREQUAL "tsan consumer ok\n")
      message(FATAL_ERROR "unexpected ThreadSanitizer consumer output: ${last_output}")
    endif()
  endforeach()
endif()
