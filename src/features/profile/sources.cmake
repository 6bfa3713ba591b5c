# Sources of the profile screen, included by src/CMakeLists.txt.
set(PROFILE_SOURCES)
include_directories(${CMAKE_CURRENT_LIST_DIR}/screens)
set(PROFILE_QML_SOURCES
  features/profile/screens/profile_view_model.h features/profile/screens/profile_view_model.cpp
)
set(PROFILE_QML_FILES
  features/profile/screens/ProfileScreen.qml
)
