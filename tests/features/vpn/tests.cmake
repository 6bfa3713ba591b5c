# VPN sessions: records, billing, usage, and the connection state machine in virtual time
# against the dev backend.
add_executable(vpn_tests
  features/vpn/session_records_test.cpp
  features/vpn/connection_test.cpp
  features/vpn/home_texts_test.cpp
  features/vpn/linux_tunnel_test.cpp
  features/vpn/heartbeat_loop_test.cpp
)
target_link_libraries(vpn_tests PRIVATE tarnvale_test_support)
tarnvale_discover_tests(vpn_tests DISCOVERY_TIMEOUT 30)

add_executable(vpn_screen_tests
  features/vpn/home_screen_test.cpp
)
target_link_libraries(vpn_screen_tests PRIVATE tarnvale_gui_test_main)
tarnvale_discover_tests(vpn_screen_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# The real tunnel end to end, as root in private namespaces: real helper, real kernel, a node
# peer in a namespace of its own.
add_executable(vpn_tunnel_kernel_tests
  features/vpn/tunnel_kernel_test.cpp
)
target_link_libraries(vpn_tunnel_kernel_tests PRIVATE tarnvale_sandbox_main)
target_compile_definitions(vpn_tunnel_kernel_tests PRIVATE
  TARNVALE_HELPER_DIR="$<TARGET_FILE_DIR:tarnvale_linux_helper>")
add_dependencies(vpn_tunnel_kernel_tests tarnvale_linux_helper)
tarnvale_discover_tests(vpn_tunnel_kernel_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS kernel TIMEOUT 180)
