# `cpack -G DEB` in the build directory makes tarnvale_<version>_<arch>.deb from the install
# rules: app and helper in /usr/libexec/tarnvale (helper root-owned 0755, never setuid: pkexec
# runs it after the polkit prompt), /usr/bin/tarnvale, the polkit action, the menu entry and icon.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnvale)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarnvale")
set(CPACK_PACKAGE_CONTACT "Tarnvale developers <dev@tarnvale.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the Tarnvale WireGuard mesh VPN")
set(CPACK_PACKAGE_DESCRIPTION "Sign in, register this machine as a device, open VPN sessions to your other devices, serve as a node or exit node, and back up folders to a sync host.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install into the package's tree through DESTDIR, so that the install rules see /usr as the
# prefix (the polkit action names the helper by it).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binaries (dpkg-shlibdeps); the programs the app and helper
# run, the QML modules and the plugins loaded at run time are listed here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "wireguard-tools, iproute2, nftables, procps, pkexec | policykit-1, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtquick-dialogs, qml6-module-qtqml-workerscript, qml6-module-qtqml-models, qt6-qpa-plugins, libqt6svg6, fonts-inter, fonts-material-design-icons-iconfont")
# Tokens live in the desktop's Secret Service; any provider of it will do.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireguard-go")
set(CPACK_STRIP_FILES ON)
include(CPack)
