include(CMakeFindDependencyMacro)
find_dependency(keel 0.1)
include(${CMAKE_CURRENT_LIST_DIR}/greeterTargets.cmake)
