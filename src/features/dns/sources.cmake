# Sources of the DNS entries feature, included by src/CMakeLists.txt.
set(DNS_SOURCES
  features/dns/models/dns_entry.h features/dns/models/dns_entry.cpp
  features/dns/providers/dns_provider.h features/dns/providers/dns_provider.cpp
)
include_directories(${CMAKE_CURRENT_LIST_DIR}/screens)
set(DNS_QML_SOURCES
  features/dns/screens/dns_entries_view_model.h features/dns/screens/dns_entries_view_model.cpp
)
set(DNS_QML_FILES
  features/dns/screens/DnsEntriesScreen.qml
)
