# Cross build for aarch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), its tests run under qemu-user.
#
# KEEL_AARCH64_SYSROOT names a directory holding Debian's arm64 packages of the
# libraries the cross packages lack, unpacked ({fmt}, GoogleTest, elfutils'
# headers; tools/cross-aarch64 makes it). The C library and libstdc++ come from
# the cross compiler's own directory, so the compiler keeps its default sysroot
# and this one is searched as a second root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
# libbacktrace ships with the cross compiler, as it does with the host's.
set(KEEL_GCC aarch64-linux-gnu-gcc-12 CACHE FILEPATH "GCC whose libbacktrace keel links")

set(_keel_triplet aarch64-linux-gnu)
set(_keel_target_root /usr/${_keel_triplet})
if(NOT KEEL_AARCH64_SYSROOT AND DEFINED ENV{KEEL_AARCH64_SYSROOT})
  set(KEEL_AARCH64_SYSROOT "$ENV{KEEL_AARCH64_SYSROOT}")
endif()
if(NOT KEEL_AARCH64_SYSROOT)
  message(FATAL_ERROR "Set KEEL_AARCH64_SYSROOT to the unpacked arm64 libraries (tools/cross-aarch64)")
endif()
# try_compile projects read this file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KEEL_AARCH64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${_keel_target_root} ${KEEL_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot's headers come after the compiler's own. Its libraries (the
# arm64 packages put some under /lib, some under /usr/lib) are found at link
# time through -L, and at run time through the guest's LD_LIBRARY_PATH below,
# which also serves what the libraries loaded at run time need in turn.
set(_keel_libdirs ${KEEL_AARCH64_SYSROOT}/usr/lib/${_keel_triplet} ${KEEL_AARCH64_SYSROOT}/lib/${_keel_triplet})
string(JOIN ":" _keel_libpath ${_keel_libdirs})
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${KEEL_AARCH64_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "-idirafter ${KEEL_AARCH64_SYSROOT}/usr/include")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${KEEL_AARCH64_SYSROOT}/usr/lib/${_keel_triplet} -Wl,-rpath-link,${_keel_libpath}")
endforeach()

# Every test runs under qemu-user, with the cross compiler's C library as the
# guest's root, and on one host CPU (qemu-on-one-cpu says why). QEMU_PAGESIZE
# in the environment sets the guest's page size.
find_program(KEEL_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-on-one-cpu ${KEEL_QEMU_AARCH64}
    -L ${_keel_target_root} -E LD_LIBRARY_PATH=${_keel_libpath})
