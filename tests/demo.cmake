keel_test(demo_test demo/DemoTest.cpp)
target_compile_definitions(demo_test PRIVATE KEEL_DEMO_PATH="$<TARGET_FILE:keel-demo>")
add_dependencies(demo_test keel-demo)
