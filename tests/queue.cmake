# The lock-free queue: one-thread behaviour, the forced windows, and the
# concurrent stress table. The last two are built with the queue's pause
# points (KEEL_QUEUE_TEST_HOOKS), which the library otherwise leaves out.
keel_test(queue_test ${CMAKE_CURRENT_LIST_DIR}/collections/ConcurrentLinkedQueueTest.cpp)

keel_test(queue_windows_test ${CMAKE_CURRENT_LIST_DIR}/collections/QueueWindowsTest.cpp)
target_compile_definitions(queue_windows_test PRIVATE KEEL_QUEUE_TEST_HOOKS)

keel_test(queue_stress_test ${CMAKE_CURRENT_LIST_DIR}/collections/QueueStressTest.cpp)
target_compile_definitions(queue_stress_test PRIVATE KEEL_QUEUE_TEST_HOOKS)

# Short jittered runs checked for linearizability against a sequential queue,
# and the checker itself. Both this test and the stress table take their
# jitter from support/.
keel_test(queue_linearizability_test ${CMAKE_CURRENT_LIST_DIR}/collections/QueueLinearizabilityTest.cpp)
target_include_directories(queue_linearizability_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(queue_linearizability_test PRIVATE KEEL_QUEUE_TEST_HOOKS)
target_include_directories(queue_stress_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# When the queue frees its nodes: iterators moved between threads, threads
# that exit while a walk holds their nodes, a collector stopped mid-way.
keel_test(queue_reclamation_test ${CMAKE_CURRENT_LIST_DIR}/collections/QueueReclamationTest.cpp)
target_compile_definitions(queue_reclamation_test PRIVATE KEEL_QUEUE_TEST_HOOKS)

# Two translation units of one program, one with NDEBUG and one without.
keel_test(queue_layout_test
  ${CMAKE_CURRENT_LIST_DIR}/collections/QueueLayoutTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collections/QueueLayoutNdebug.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/collections/QueueLayoutNdebug.cpp
  PROPERTIES COMPILE_DEFINITIONS NDEBUG)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/collections/QueueLayoutTest.cpp
  PROPERTIES COMPILE_OPTIONS -UNDEBUG)

# Where the nodes live: recycling, hand-over between threads, memory given back.
keel_test(node_pool_test ${CMAKE_CURRENT_LIST_DIR}/collections/NodePoolTest.cpp)
