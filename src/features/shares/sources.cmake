# Sources of the shares feature, included by src/CMakeLists.txt.
set(SHARES_SOURCES
  features/shares/models/share_model.h features/shares/models/share_model.cpp
)
