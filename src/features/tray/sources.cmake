# Sources of the tray feature, included by src/CMakeLists.txt.
set(TRAY_SOURCES
  features/tray/tray_model.h features/tray/tray_model.cpp
)
