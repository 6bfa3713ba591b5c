# Sources of the file sync feature, included by src/CMakeLists.txt.
set(FILESYNC_SOURCES
  features/filesync/models/sync_records.h features/filesync/models/sync_records.cpp
  features/filesync/services/cron_matcher.h features/filesync/services/cron_matcher.cpp
  features/filesync/services/sync_runtime_state.h features/filesync/services/sync_runtime_state.cpp
  features/filesync/services/sync_delta.h features/filesync/services/sync_delta.cpp
  features/filesync/services/local_scan.h features/filesync/services/local_scan.cpp
  features/filesync/services/mode_detector.h features/filesync/services/mode_detector.cpp
  features/filesync/services/agent_client.h features/filesync/services/agent_client.cpp
  features/filesync/services/sync_engine.h features/filesync/services/sync_engine.cpp
  features/filesync/services/sync_background_service.h features/filesync/services/sync_background_service.cpp
  features/filesync/services/sync_notification_service.h features/filesync/services/sync_notification_service.cpp
  features/filesync/services/sync_background_runner.h features/filesync/services/sync_background_runner.cpp
)
