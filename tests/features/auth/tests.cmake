# Sign-in, registration, onboarding and policy view models, against the dev backend.
add_executable(auth_screen_tests
  features/auth/screen_fixture.h
  features/auth/login_view_model_test.cpp
  features/auth/register_view_model_test.cpp
  features/auth/onboarding_test.cpp
)
target_link_libraries(auth_screen_tests PRIVATE tarnvale_test_support)
gtest_discover_tests(auth_screen_tests DISCOVERY_TIMEOUT 30)

# The same screens in the real window, rendered offscreen: bindings, navigation and the
# tutorial's slides. Its own main() makes a GUI application (the support library's is a core
# one and is not linked in when main() is already defined).
find_package(Qt6 REQUIRED COMPONENTS Test)
add_executable(auth_screen_qml_tests
  features/auth/qml_main.cpp
  features/auth/screens_qml_test.cpp
)
target_link_libraries(auth_screen_qml_tests PRIVATE tarnvale_test_support tarnvale_libplugin Qt6::Test)
gtest_discover_tests(auth_screen_qml_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
