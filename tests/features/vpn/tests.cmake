# VPN sessions: records, billing, usage, and the connection state machine in virtual time
# against the dev backend.
add_executable(vpn_tests
  features/vpn/session_records_test.cpp
  features/vpn/connection_test.cpp
  features/vpn/home_texts_test.cpp
)
target_link_libraries(vpn_tests PRIVATE tarnvale_test_support)
gtest_discover_tests(vpn_tests DISCOVERY_TIMEOUT 30)

add_executable(vpn_screen_tests
  support/gui_test_main.cpp
  features/vpn/home_screen_test.cpp
)
target_link_libraries(vpn_screen_tests PRIVATE tarnvale_test_fixtures tarnvale_libplugin Qt6::Test)
gtest_discover_tests(vpn_screen_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
