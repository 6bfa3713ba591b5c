# Sources of the sharing screen, included by src/CMakeLists.txt.
include_directories(${CMAKE_CURRENT_LIST_DIR}/screens)
set(SHARED_NODES_QML_SOURCES
  features/shared_nodes/screens/shared_view_model.h features/shared_nodes/screens/shared_view_model.cpp
)
set(SHARED_NODES_QML_FILES
  features/shared_nodes/screens/SharedScreen.qml
)
