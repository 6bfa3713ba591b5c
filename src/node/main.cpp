#include "core/logging/log_output.h"
#include "node/node_commands.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[]) {
    tarnvale::logging::installMessageHandler(tarnvale::logging::chooseTarget());
    int code = 0;
    {
        QCoreApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("tarnvale"));
        QCoreApplication::setApplicationName(QStringLiteral("tarnvale-node"));
        code = tarnvale::node::runCommandLine(QCoreApplication::arguments().mid(1));
    }
    // Everything of ours has ended and been written by now. Qt's system proxy look-up keeps a
    // thread of its own until the library's static teardown, and that thread's exit raced the
    // teardown ("double free or corruption" at exit, seen under load): leave without it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
