# Sources of the auth feature, included by src/CMakeLists.txt.
set(AUTH_SOURCES
  features/auth/models/user_response.h features/auth/models/user_response.cpp
  features/auth/providers/auth_state.h
  features/auth/providers/auth_notifier.h features/auth/providers/auth_notifier.cpp
)
# C++ types QML creates (view models); they are part of the QML module.
set(AUTH_QML_SOURCES
)
set(AUTH_QML_FILES
  features/auth/screens/LoginScreen.qml
  features/auth/screens/RegisterScreen.qml
  features/auth/screens/PolicyScreen.qml
)
