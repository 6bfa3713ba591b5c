#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

#include <functional>

namespace tarnvale::node {

class NodeProgram;

// One command of `tarnvale-node`: its name, the options it takes besides the global ones, its
// lines in the usage text, and what it does (returns the exit code).
struct NodeCommand {
    QString name;
    QList<QCommandLineOption> options;
    QString usage;
    std::function<int(NodeProgram &, const QCommandLineParser &)> run;
};

// One file each.
NodeCommand loginCommand();
NodeCommand registerCommand();
NodeCommand runCommand();
NodeCommand statusCommand();
NodeCommand logoutCommand();

} // namespace tarnvale::node
