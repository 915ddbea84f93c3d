# FindXenium: xenium, the header-only library of concurrent data structures
# (the benchmarks' peer; keel itself does not use it).
#
# Result: Xenium_FOUND, Xenium_INCLUDE_DIR and the imported target
# Xenium::Xenium, which carries the include directory (as a system one) and
# the thread library.
find_path(Xenium_INCLUDE_DIR xenium/michael_scott_queue.hpp)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Xenium REQUIRED_VARS Xenium_INCLUDE_DIR)

if(Xenium_FOUND AND NOT TARGET Xenium::Xenium)
  find_package(Threads REQUIRED)
  add_library(Xenium::Xenium INTERFACE IMPORTED)
  set_target_properties(Xenium::Xenium PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${Xenium_INCLUDE_DIR}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${Xenium_INCLUDE_DIR}")
  target_link_libraries(Xenium::Xenium INTERFACE Threads::Threads)
endif()
mark_as_advanced(Xenium_INCLUDE_DIR)
