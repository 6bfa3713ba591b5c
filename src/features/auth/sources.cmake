# Sources of the auth feature, included by src/CMakeLists.txt.
set(AUTH_SOURCES
  features/auth/models/user_response.h features/auth/models/user_response.cpp
  features/auth/providers/auth_state.h
  features/auth/providers/auth_notifier.h features/auth/providers/auth_notifier.cpp
)
# C++ types QML creates (view models); they are part of the QML module. The generated type
# registration includes their headers by bare file name.
include_directories(${CMAKE_CURRENT_LIST_DIR}/screens)
set(AUTH_QML_SOURCES
  features/auth/screens/onboarding_tutorial.h features/auth/screens/onboarding_tutorial.cpp
  features/auth/screens/auth_form_view_model.h features/auth/screens/auth_form_view_model.cpp
  features/auth/screens/login_view_model.h features/auth/screens/login_view_model.cpp
  features/auth/screens/register_view_model.h features/auth/screens/register_view_model.cpp
  features/auth/screens/onboarding_view_model.h features/auth/screens/onboarding_view_model.cpp
  features/auth/screens/policy_view_model.h features/auth/screens/policy_view_model.cpp
)
set(AUTH_QML_FILES
  features/auth/screens/LoginScreen.qml
  features/auth/screens/RegisterScreen.qml
  features/auth/screens/PolicyScreen.qml
  features/auth/screens/OnboardingTutorial.qml
  features/auth/screens/AuthErrorBanner.qml
  features/auth/screens/TextLinkButton.qml
)
