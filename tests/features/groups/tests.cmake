# Group records and the groups holder against the dev backend; the screens in the real window.
add_executable(groups_tests
  features/groups/groups_test.cpp
)
target_link_libraries(groups_tests PRIVATE tarnvale_test_support)
tarnvale_discover_tests(groups_tests DISCOVERY_TIMEOUT 30)

add_executable(groups_screen_tests
  features/groups/groups_screen_test.cpp
)
target_link_libraries(groups_screen_tests PRIVATE tarnvale_gui_test_main)
tarnvale_discover_tests(groups_screen_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
