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

# The test programs: unity batches (see tarnvale_unity), and no moc step where no source of the
# program declares a Qt meta-object: an empty moc file still costs a compile with the
# precompiled header in every program. A test that adds Q_OBJECT gets moc back by itself.
function(tarnvale_test_build_settings)
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "EXECUTABLE|LIBRARY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set(needs_moc OFF)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
      if(EXISTS ${source})
        file(STRINGS ${source} meta REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE")
        if(meta)
          set(needs_moc ON)
        endif()
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES AUTOMOC ${needs_moc})
    tarnvale_unity(${target} 4)
  endforeach()
endfunction()
