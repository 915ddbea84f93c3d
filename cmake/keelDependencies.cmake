# libbacktrace ships inside libgcc-12-dev: the archive sits in GCC's library
# directory (both g++ and clang++ search it), the header in GCC's private include
# directory. That directory also holds GCC's own intrinsics headers, so only the
# two libbacktrace headers are copied into a directory of our own.
if(NOT TARGET keel_backtrace)
  find_program(KEEL_GCC NAMES gcc-12 gcc REQUIRED)
  execute_process(COMMAND ${KEEL_GCC} -print-file-name=include
                  OUTPUT_VARIABLE _keel_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${KEEL_GCC} -print-file-name=libbacktrace.a
                  OUTPUT_VARIABLE _keel_backtrace_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${_keel_gcc_include}/backtrace.h" OR NOT EXISTS "${_keel_backtrace_lib}")
    message(FATAL_ERROR "libbacktrace not found (install libgcc-12-dev)")
  endif()
  set(_keel_bt_dir "${PROJECT_BINARY_DIR}/keel_private_include")
  configure_file("${_keel_gcc_include}/backtrace.h" "${_keel_bt_dir}/backtrace.h" COPYONLY)
  configure_file("${_keel_gcc_include}/backtrace-supported.h"
                 "${_keel_bt_dir}/backtrace-supported.h" COPYONLY)
  add_library(keel_backtrace INTERFACE)
  target_include_directories(keel_backtrace SYSTEM INTERFACE $<BUILD_INTERFACE:${_keel_bt_dir}>)
  # By name, so that the installed package links it the same way.
  target_link_libraries(keel_backtrace INTERFACE backtrace)
endif()
