# Sign-in, registration, onboarding and policy view models, against the dev backend.
add_executable(auth_screen_tests
  features/auth/screen_fixture.h
  features/auth/login_view_model_test.cpp
  features/auth/register_view_model_test.cpp
  features/auth/onboarding_test.cpp
)
target_link_libraries(auth_screen_tests PRIVATE tarnvale_test_support)
tarnvale_discover_tests(auth_screen_tests DISCOVERY_TIMEOUT 30)

# The same screens in the real window, rendered offscreen: bindings, navigation and the
# tutorial's slides, in a GUI application.
find_package(Qt6 REQUIRED COMPONENTS Test)
add_executable(auth_screen_qml_tests
  features/auth/screens_qml_test.cpp
)
target_link_libraries(auth_screen_qml_tests PRIVATE tarnvale_gui_test_main)
tarnvale_discover_tests(auth_screen_qml_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
