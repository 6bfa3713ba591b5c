#include "core/logging/log_output.h"
#include "node/node_commands.h"

#include <QCoreApplication>

int main(int argc, char *argv[]) {
    tarnvale::logging::installMessageHandler(tarnvale::logging::chooseTarget());
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("tarnvale"));
    QCoreApplication::setApplicationName(QStringLiteral("tarnvale-node"));
    return tarnvale::node::runCommandLine(QCoreApplication::arguments().mid(1));
}
