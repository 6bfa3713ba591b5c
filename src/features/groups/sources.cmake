# Sources of the groups feature, included by src/CMakeLists.txt.
set(GROUPS_SOURCES
  features/groups/models/group_model.h features/groups/models/group_model.cpp
  features/groups/providers/groups_provider.h features/groups/providers/groups_provider.cpp
)
include_directories(${CMAKE_CURRENT_LIST_DIR}/screens)
set(GROUPS_QML_SOURCES
  features/groups/screens/groups_view_model.h features/groups/screens/groups_view_model.cpp
  features/groups/screens/group_detail_view_model.h features/groups/screens/group_detail_view_model.cpp
)
set(GROUPS_QML_FILES
  features/groups/screens/GroupsScreen.qml
  features/groups/screens/GroupDetailScreen.qml
)
