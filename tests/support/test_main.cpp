/*
 * Runs the tests under a Qt core application, with standard paths in test mode, apart from the
 * user's own.
 */
#include <QCoreApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    QCoreApplication::setOrganizationName(QStringLiteral("tarnvale-tests"));
    QCoreApplication::setApplicationName(QStringLiteral("tarnvale-tests"));
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
