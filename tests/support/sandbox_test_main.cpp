// main() of the kernel tests that run app code: the whole program goes into a throw-away
// network first (see node_sandbox.h), then runs its tests with a Qt event loop.
#include "support/node_sandbox.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    tarnvale::testing::enterNodeSandbox(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("tarnvale-tests"));
    QCoreApplication::setApplicationName(QStringLiteral("tarnvale-tests"));
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
