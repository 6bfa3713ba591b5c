# File sync records and cron, under a zone with daylight saving.
add_executable(filesync_tests
  features/filesync/sync_records_test.cpp
)
target_link_libraries(filesync_tests PRIVATE tarnvale_test_support)
tarnvale_discover_tests(filesync_tests DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT "TZ=Europe/Berlin")

# The backup engine and the background runner against the dev agent and the dev backend.
add_executable(filesync_engine_tests
  features/filesync/sync_engine_test.cpp
  features/filesync/filesync_provider_test.cpp
)
target_link_libraries(filesync_engine_tests PRIVATE tarnvale_test_support tarnvale_devagent)
tarnvale_discover_tests(filesync_engine_tests DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT "TZ=Europe/Berlin")

# The background check and its notices, on a private session bus without any other service.
add_executable(filesync_runner_tests
  features/filesync/sync_runner_test.cpp
  features/filesync/sync_timer_test.cpp
)
target_link_libraries(filesync_runner_tests PRIVATE tarnvale_test_support tarnvale_devagent)
add_test(NAME filesync_background_runner COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-secret-service --no-keyring
         $<TARGET_FILE:filesync_runner_tests>)
set_tests_properties(filesync_background_runner PROPERTIES TIMEOUT 120 ENVIRONMENT "TZ=Europe/Berlin")

# The file sync screens in the real window.
add_executable(filesync_screen_tests
  features/filesync/filesync_screen_test.cpp
)
target_link_libraries(filesync_screen_tests PRIVATE tarnvale_gui_test_main tarnvale_devagent)
tarnvale_discover_tests(filesync_screen_tests DISCOVERY_TIMEOUT 30
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# The command-line schedule check: the real program, two at once, in a session with a keyring.
add_executable(filesync_background_check_tests
  features/filesync/background_check_test.cpp
)
target_link_libraries(filesync_background_check_tests PRIVATE tarnvale_test_support tarnvale_devagent)
target_compile_definitions(filesync_background_check_tests PRIVATE TARNVALE_APP_PATH="$<TARGET_FILE:tarnvale>")
add_dependencies(filesync_background_check_tests tarnvale)
add_test(NAME filesync_background_check COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-secret-service
         $<TARGET_FILE:filesync_background_check_tests>)
set_tests_properties(filesync_background_check PROPERTIES TIMEOUT 180 ENVIRONMENT "TZ=Europe/Berlin")
