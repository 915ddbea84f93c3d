# The lock-free queue: one-thread behaviour, the forced windows, and the
# concurrent stress table. The last two are built with the queue's pause
# points (KEEL_QUEUE_TEST_HOOKS), which the library otherwise leaves out.
keel_test(queue_test ${CMAKE_CURRENT_LIST_DIR}/collections/ConcurrentLinkedQueueTest.cpp)

keel_test(queue_windows_test ${CMAKE_CURRENT_LIST_DIR}/collections/QueueWindowsTest.cpp)
target_compile_definitions(queue_windows_test PRIVATE KEEL_QUEUE_TEST_HOOKS)

keel_test(queue_stress_test ${CMAKE_CURRENT_LIST_DIR}/collections/QueueStressTest.cpp)
target_compile_definitions(queue_stress_test PRIVATE KEEL_QUEUE_TEST_HOOKS)
