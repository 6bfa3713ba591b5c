# File sync records and cron, under a zone with daylight saving.
add_executable(filesync_tests
  features/filesync/sync_records_test.cpp
)
target_link_libraries(filesync_tests PRIVATE tarnvale_test_support)
gtest_discover_tests(filesync_tests DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT "TZ=Europe/Berlin")

# The backup engine and the background runner against the dev agent and the dev backend.
add_executable(filesync_engine_tests
  features/filesync/sync_engine_test.cpp
)
target_link_libraries(filesync_engine_tests PRIVATE tarnvale_test_support tarnvale_devagent)
gtest_discover_tests(filesync_engine_tests DISCOVERY_TIMEOUT 30 PROPERTIES ENVIRONMENT "TZ=Europe/Berlin")
