# Tests of the SDO operations (against the sudo and Tollant stand-ins in
# test_tools/) and of the circle-check recorder.
add_executable(sdo_test sdo_test.cc)
target_link_libraries(sdo_test PRIVATE service GTest::gtest_main)
target_compile_definitions(sdo_test PRIVATE SDO_TEST_TOOLS="${CMAKE_CURRENT_SOURCE_DIR}/test_tools")
gtest_discover_tests(sdo_test)

add_executable(circle_check_test circle_check_test.cc)
target_link_libraries(circle_check_test PRIVATE service GTest::gtest_main)
gtest_discover_tests(circle_check_test)
