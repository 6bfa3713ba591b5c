# Sources of the firewall feature, included by src/CMakeLists.txt.
set(FIREWALL_SOURCES
  features/firewall/models/firewall_model.h features/firewall/models/firewall_model.cpp
  features/firewall/providers/firewall_provider.h features/firewall/providers/firewall_provider.cpp
)
include_directories(${CMAKE_CURRENT_LIST_DIR}/screens)
set(FIREWALL_QML_SOURCES
  features/firewall/screens/firewall_view_model.h features/firewall/screens/firewall_view_model.cpp
)
set(FIREWALL_QML_FILES
  features/firewall/screens/FirewallScreen.qml
)
