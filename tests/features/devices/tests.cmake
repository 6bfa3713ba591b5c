# Device records, the devices holder and heartbeat against the dev backend; the screens in the
# real window.
add_executable(devices_tests
  features/devices/device_records_test.cpp
  features/devices/devices_notifier_test.cpp
)
target_link_libraries(devices_tests PRIVATE tarnvale_test_support)
gtest_discover_tests(devices_tests DISCOVERY_TIMEOUT 30)

add_executable(devices_screen_tests
  support/gui_test_main.cpp
  features/devices/devices_screen_test.cpp
)
target_link_libraries(devices_screen_tests PRIVATE tarnvale_test_fixtures tarnvale_libplugin Qt6::Test)
gtest_discover_tests(devices_screen_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
