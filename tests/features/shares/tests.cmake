# Share and invite records.
add_executable(shares_tests
  features/shares/share_records_test.cpp
)
target_link_libraries(shares_tests PRIVATE tarnvale_test_support)
gtest_discover_tests(shares_tests DISCOVERY_TIMEOUT 30)
