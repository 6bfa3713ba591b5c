# Precompiled headers: the Qt, QCoro, nlohmann/json, GoogleTest and cpp-httplib headers make up
# most of every translation unit (about 180,000 preprocessed lines each). They are parsed once
# per group of targets with the same compile flags instead of once per file. Only system
# headers go in, so editing one of our headers never rebuilds a precompiled one.
set(TARNVALE_PCH_APP
  <memory> <functional> <optional> <vector> <string> <chrono> <algorithm> <stdexcept>
  <QObject> <QString> <QStringList> <QList> <QHash> <QVariant> <QVariantMap> <QVariantList>
  <QDateTime> <QPointer> <QTimer> <QFile> <QFileInfo> <QDir> <QLoggingCategory> <QUrl>
  <QNetworkAccessManager> <QNetworkReply>
  <nlohmann/json.hpp>
  <qcoro/qcorotask.h>)
set(TARNVALE_PCH_TESTS ${TARNVALE_PCH_APP}
  <QCoreApplication> <QTemporaryDir> <gtest/gtest.h> <gmock/gmock.h> <httplib.h>)

# The app's libraries and programs share one precompiled header, the tests another.
function(tarnvale_app_pch target)
  tarnvale_pch_warnings(${target})
  if(TARGET tarnvale_core AND NOT target STREQUAL "tarnvale_core")
    target_precompile_headers(${target} REUSE_FROM tarnvale_core)
  else()
    target_precompile_headers(${target} PRIVATE ${TARNVALE_PCH_APP})
  endif()
endfunction()

function(tarnvale_test_pch target)
  tarnvale_pch_warnings(${target})
  if(NOT target STREQUAL "tarnvale_test_fixtures")
    target_precompile_headers(${target} REUSE_FROM tarnvale_test_fixtures)
  else()
    target_precompile_headers(${target} PRIVATE ${TARNVALE_PCH_TESTS})
  endif()
endfunction()
