# DNS entries: records, the dialog's checks, the holder against the dev backend; the screen.
add_executable(dns_tests
  features/dns/dns_test.cpp
)
target_link_libraries(dns_tests PRIVATE tarnvale_test_support)
tarnvale_discover_tests(dns_tests DISCOVERY_TIMEOUT 30)

add_executable(dns_screen_tests
  features/dns/dns_screen_test.cpp
)
target_link_libraries(dns_screen_tests PRIVATE tarnvale_gui_test_main)
tarnvale_discover_tests(dns_screen_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
