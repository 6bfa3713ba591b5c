# Device records, the devices holder and heartbeat against the dev backend; the screens in the
# real window.
add_executable(devices_tests
  features/devices/device_records_test.cpp
  features/devices/devices_notifier_test.cpp
  features/devices/node_runtime_test.cpp
  features/devices/bridge_test.cpp
)
target_link_libraries(devices_tests PRIVATE tarnvale_test_support)
tarnvale_discover_tests(devices_tests DISCOVERY_TIMEOUT 30)

add_executable(devices_screen_tests
  features/devices/devices_screen_test.cpp
  features/devices/device_detail_screen_test.cpp
)
target_link_libraries(devices_screen_tests PRIVATE tarnvale_gui_test_main)
tarnvale_discover_tests(devices_screen_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# The node runtime end to end, as root in private namespaces: real helper, real kernel.
add_executable(node_runtime_kernel_tests
  features/devices/node_runtime_kernel_test.cpp
)
target_link_libraries(node_runtime_kernel_tests PRIVATE tarnvale_sandbox_main)
target_compile_definitions(node_runtime_kernel_tests PRIVATE
  TARNVALE_HELPER_DIR="$<TARGET_FILE_DIR:tarnvale_linux_helper>")
add_dependencies(node_runtime_kernel_tests tarnvale_linux_helper)
tarnvale_discover_tests(node_runtime_kernel_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS kernel TIMEOUT 120)
