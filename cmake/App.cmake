# The Qt app, its core library, the dev tools and their tests.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Concurrent Gui Network Qml Quick QuickControls2 DBus Widgets)
qt_standard_project_setup()
find_package(QCoro6 REQUIRED COMPONENTS Core Network Qml DBus)
find_package(Qt6Keychain REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

set(CMAKE_AUTOMOC ON)
# No Designer forms: widgets are only the tray menu, and headers named ui_*.h are our own.
set(CMAKE_AUTOUIC OFF)

# The backend base URL baked into the app. The client refuses anything but HTTPS at start.
set(VPN_API_URL "https://api.tarnvale.net" CACHE STRING "Backend base URL (must be HTTPS)")
if(NOT VPN_API_URL MATCHES "^https://")
  message(WARNING "VPN_API_URL is not HTTPS; the app will refuse to start its API client")
endif()

include(cmake/Pch.cmake)
add_subdirectory(src/core)
add_subdirectory(tools/devbackend)
add_subdirectory(tools/devagent)
add_subdirectory(src)
add_subdirectory(docs)
add_subdirectory(tools/screenshots)
add_subdirectory(tests)
add_subdirectory(bench)
include(cmake/Package.cmake)
