# Sources of the devices feature, included by src/CMakeLists.txt.
set(DEVICES_SOURCES
  features/devices/models/device.h features/devices/models/device.cpp
  features/devices/models/device_session_config.h features/devices/models/device_session_config.cpp
  features/devices/providers/exit_node_runtime_controller.h features/devices/providers/exit_node_runtime_controller.cpp
  features/devices/providers/devices_state.h
  features/devices/providers/devices_notifier.h features/devices/providers/devices_notifier.cpp
  features/devices/providers/bridge_provider.h features/devices/providers/bridge_provider.cpp
  features/devices/providers/gateway_settings.h features/devices/providers/gateway_settings.cpp
  features/devices/services/address_detection.h features/devices/services/address_detection.cpp
  features/devices/services/exit_node_runtime_service.h
  features/devices/services/linux_exit_node_runtime_service.h features/devices/services/linux_exit_node_runtime_service.cpp
  features/devices/services/node_status.h features/devices/services/node_status.cpp
)
include_directories(${CMAKE_CURRENT_LIST_DIR}/screens)
set(DEVICES_QML_SOURCES
  features/devices/screens/devices_view_model.h features/devices/screens/devices_view_model.cpp
  features/devices/screens/device_detail_view_model.h features/devices/screens/device_detail_view_model.cpp
  features/devices/screens/headless_nodes_view_model.h features/devices/screens/headless_nodes_view_model.cpp
)
set(DEVICES_QML_FILES
  features/devices/screens/DevicesScreen.qml
  features/devices/screens/DeviceDetailScreen.qml
  features/devices/screens/HeadlessNodePanels.qml
)
