# Sources of the VPN sessions feature, included by src/CMakeLists.txt.
set(VPN_SOURCES
  features/vpn/models/session_api.h features/vpn/models/session_api.cpp
  features/vpn/models/session_record.h features/vpn/models/session_record.cpp
  features/vpn/models/available_node.h features/vpn/models/available_node.cpp
  features/vpn/providers/nodes_notifier.h features/vpn/providers/nodes_notifier.cpp
  features/vpn/services/relay_probe.h features/vpn/services/relay_probe.cpp
  features/vpn/services/relay_prober.h features/vpn/services/relay_prober.cpp
  features/vpn/services/traffic_usage_store.h features/vpn/services/traffic_usage_store.cpp
  features/vpn/providers/connection_state.h features/vpn/providers/connection_state.cpp
  features/vpn/providers/transfer_accounting.h features/vpn/providers/transfer_accounting.cpp
  features/vpn/providers/connection_supervision.h features/vpn/providers/connection_supervision.cpp
  features/vpn/providers/connection_notifier.h features/vpn/providers/connection_notifier.cpp
  features/vpn/providers/sessions_history_notifier.h features/vpn/providers/sessions_history_notifier.cpp
  features/vpn/providers/heartbeat_loop.h features/vpn/providers/heartbeat_loop.cpp
  services/vpn/vpn_platform_service.h
  services/vpn/stub_vpn_service.h services/vpn/stub_vpn_service.cpp
  services/vpn/linux_wireguard_service.h services/vpn/linux_wireguard_service.cpp
  services/vpn/vpn_service_provider.h services/vpn/vpn_service_provider.cpp
)
include_directories(${CMAKE_CURRENT_LIST_DIR}/screens)
set(VPN_QML_SOURCES
  features/vpn/screens/home_texts.h features/vpn/screens/home_texts.cpp
  features/vpn/screens/home_view_model.h features/vpn/screens/home_view_model.cpp
)
set(VPN_QML_FILES
  features/vpn/screens/HomeScreen.qml
  features/vpn/screens/NodePickerSheet.qml
  features/vpn/screens/DevicePickerSheet.qml
)
