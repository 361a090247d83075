# Tests of the SDO operations and of the tool runner (against the sudo and
# Tollant stand-ins in test_tools/) and of the circle-check recorder.
# A program that makes itself root when installed setuid root: the tests
# run it from a child that is not root, as sudo runs the tool for a service
# that is not.
add_executable(unsignallable_tool unsignallable_tool.cc)
# Setuid, it runs without the sanitizers' runtimes, which take their
# options from the environment of whoever starts it.
target_compile_options(unsignallable_tool PRIVATE -fno-sanitize=all)
target_link_options(unsignallable_tool PRIVATE -fno-sanitize=all)

add_executable(sdo_test sdo_test.cc)
target_link_libraries(sdo_test PRIVATE service GTest::gtest_main)
target_compile_definitions(sdo_test PRIVATE SDO_TEST_TOOLS="${CMAKE_CURRENT_SOURCE_DIR}/test_tools"
  UNSIGNALLABLE_TOOL="$<TARGET_FILE:unsignallable_tool>")
add_dependencies(sdo_test unsignallable_tool)
gtest_discover_tests(sdo_test)

# The tool runner alone, against the same stand-ins.
add_executable(tool_run_test tool_run_test.cc)
target_link_libraries(tool_run_test PRIVATE service GTest::gtest_main)
target_compile_definitions(tool_run_test PRIVATE
  SDO_TEST_TOOLS="${CMAKE_CURRENT_SOURCE_DIR}/test_tools"
  UNSIGNALLABLE_TOOL="$<TARGET_FILE:unsignallable_tool>")
add_dependencies(tool_run_test unsignallable_tool)
gtest_discover_tests(tool_run_test)

add_executable(circle_check_test circle_check_test.cc)
target_link_libraries(circle_check_test PRIVATE service GTest::gtest_main)
gtest_discover_tests(circle_check_test)

# End to end: the real EngineService beside controller-sim.
add_executable(sdo_e2e_test sdo_e2e_test.cc)
target_link_libraries(sdo_e2e_test PRIVATE service_e2e_support sim_process GTest::gtest_main)
target_compile_definitions(sdo_e2e_test PRIVATE
  SDO_TEST_TOOLS="${CMAKE_CURRENT_SOURCE_DIR}/test_tools")
gtest_discover_tests(sdo_e2e_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
