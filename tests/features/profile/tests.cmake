# Initials, roles, the referral summary and the logging switch; the profile screen.
add_executable(profile_tests
  features/profile/profile_test.cpp
)
target_link_libraries(profile_tests PRIVATE tarnvale_test_support)
tarnvale_discover_tests(profile_tests DISCOVERY_TIMEOUT 30)

add_executable(profile_screen_tests
  features/profile/profile_screen_test.cpp
)
target_link_libraries(profile_screen_tests PRIVATE tarnvale_gui_test_main)
tarnvale_discover_tests(profile_screen_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
