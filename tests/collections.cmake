# The collections package: the list rendering and the array list.
keel_test(collections_test
  ${CMAKE_CURRENT_LIST_DIR}/collections/CollectionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collections/ArrayListTest.cpp)
