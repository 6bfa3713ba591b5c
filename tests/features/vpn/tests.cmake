# VPN sessions: records, billing, usage, and the connection state machine in virtual time
# against the dev backend.
add_executable(vpn_tests
  features/vpn/session_records_test.cpp
  features/vpn/connection_test.cpp
)
target_link_libraries(vpn_tests PRIVATE tarnvale_test_support)
gtest_discover_tests(vpn_tests DISCOVERY_TIMEOUT 30)
