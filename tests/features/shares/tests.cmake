# Share and invite records and rules; the sharing holders between two users of the dev backend;
# the sharing screen and the share sheet in the real window.
add_executable(shares_tests
  features/shares/share_records_test.cpp
  features/shares/shares_flow_test.cpp
)
target_link_libraries(shares_tests PRIVATE tarnvale_test_support)
tarnvale_discover_tests(shares_tests DISCOVERY_TIMEOUT 30)

add_executable(shares_screen_tests
  features/shares/shared_screen_test.cpp
)
target_link_libraries(shares_screen_tests PRIVATE tarnvale_gui_test_main)
tarnvale_discover_tests(shares_screen_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
