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
  features/filesync/providers/filesync_provider.h features/filesync/providers/filesync_provider.cpp
)
# Scheduled runs (compiled outside the unity batches, see src/CMakeLists.txt).
set(FILESYNC_SCHEDULE_SOURCES
  features/filesync/services/schedule_run_lock.h features/filesync/services/schedule_run_lock.cpp
  features/filesync/services/systemd_user_timer.h features/filesync/services/systemd_user_timer.cpp
  features/filesync/providers/sync_schedule_loop.h features/filesync/providers/sync_schedule_loop.cpp
)
include_directories(${CMAKE_CURRENT_LIST_DIR}/screens)
set(FILESYNC_QML_SOURCES
  features/filesync/screens/filesync_view_base.h features/filesync/screens/filesync_view_base.cpp
  features/filesync/screens/file_sync_view_model.h features/filesync/screens/file_sync_view_model.cpp
  features/filesync/screens/schedule_view_model.h features/filesync/screens/schedule_view_model.cpp
  features/filesync/screens/setup_host_view_model.h features/filesync/screens/setup_host_view_model.cpp
  features/filesync/screens/file_browser_view_model.h features/filesync/screens/file_browser_view_model.cpp
)
set(FILESYNC_QML_FILES
  features/filesync/screens/FileSyncScreen.qml
  features/filesync/screens/ScheduleScreen.qml
  features/filesync/screens/SetupHostScreen.qml
  features/filesync/screens/FileBrowserScreen.qml
)
