# Billing texts, plan rows, the plan and action holders against the dev backend; the screen.
add_executable(billing_tests
  features/billing/billing_test.cpp
)
target_link_libraries(billing_tests PRIVATE tarnvale_test_support)
tarnvale_discover_tests(billing_tests DISCOVERY_TIMEOUT 30)

add_executable(billing_screen_tests
  features/billing/billing_screen_test.cpp
)
target_link_libraries(billing_screen_tests PRIVATE tarnvale_gui_test_main)
tarnvale_discover_tests(billing_screen_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
