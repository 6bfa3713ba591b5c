# Sign-in, registration, onboarding and policy view models, against the dev backend.
add_executable(auth_screen_tests
  features/auth/screen_fixture.h
  features/auth/login_view_model_test.cpp
  features/auth/register_view_model_test.cpp
  features/auth/onboarding_test.cpp
)
target_link_libraries(auth_screen_tests PRIVATE tarnvale_test_support)
gtest_discover_tests(auth_screen_tests DISCOVERY_TIMEOUT 30)
