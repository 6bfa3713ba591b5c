# Sources of the shares feature, included by src/CMakeLists.txt.
set(SHARES_SOURCES
  features/shares/models/share_model.h features/shares/models/share_model.cpp
  features/shares/models/share_expiry.h features/shares/models/share_expiry.cpp
  features/shares/providers/shares_provider.h features/shares/providers/shares_provider.cpp
)
include_directories(${CMAKE_CURRENT_LIST_DIR}/widgets)
set(SHARES_QML_SOURCES
  features/shares/widgets/share_device_sheet_model.h features/shares/widgets/share_device_sheet_model.cpp
)
set(SHARES_QML_FILES
  features/shares/widgets/ShareDeviceSheet.qml
)
