# Firewall: records, the rule request and checks, one device's holder against the dev backend;
# the screen.
add_executable(firewall_tests
  features/firewall/firewall_test.cpp
)
target_link_libraries(firewall_tests PRIVATE tarnvale_test_support)
tarnvale_discover_tests(firewall_tests DISCOVERY_TIMEOUT 30)

add_executable(firewall_screen_tests
  features/firewall/firewall_screen_test.cpp
)
target_link_libraries(firewall_screen_tests PRIVATE tarnvale_gui_test_main)
tarnvale_discover_tests(firewall_screen_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
