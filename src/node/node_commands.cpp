/*
 * Turns the arguments of tarnvale-node into one command run and an exit code. The command table
 * gives the names, usage lines and options; one parser knows the options of the whole table, and a
 * later check narrows them to the chosen command. Version and help requests return before any
 * state is touched. After that the settings are filled, the state directory is prepared, and a
 * NodeProgram is built for the command to work with. Wrong command lines end with 2, failures to
 * start and escaped exceptions with 1.
 */
#include "node/node_commands.h"

#include "core/errors.h"
#include "node/node_command.h"
#include "node/node_program.h"

#include <QCommandLineParser>
#include <QLoggingCategory>

#include <algorithm>
#include <iostream>
#include <vector>

namespace tarnvale::node {

namespace {

// In the order the usage text lists them.
std::vector<NodeCommand> commands() {
    // A command missing from this list is unknown to the parser, to help and to the dispatch
    // alike, since the three work from the same vector.
    return {loginCommand(), registerCommand(), runCommand(), statusCommand(), logoutCommand()};
}

QString globalOptions() {
    return QStringLiteral(
        "\n"
        "Options of every command:\n"
        "  --state-dir DIR     where credentials and tunnel configs are kept (default /var/lib/tarnvale-node)\n"
        "  --dev-api-url URL   a developer backend (HTTPS) instead of the built-in one\n"
        "  --dev-api-ca FILE   an extra CA certificate (PEM) to trust for that backend\n");
}

QString usage(const std::vector<NodeCommand> &commands) {
    QString text = QStringLiteral(
        "Usage: tarnvale-node <command> [options]\n"
        "\n"
        "Commands:\n");
    for (const NodeCommand &command : commands) {
        text += command.usage;
    }
    text += QStringLiteral("  help [COMMAND]                         this text, or one command's options\n"
                           "  --version                              the version\n");
    return text + globalOptions();
}

// One command's usage (`tarnvale-node help <command>`, `tarnvale-node <command> --help`).
QString commandUsage(const NodeCommand &command) {
    // arg() is applied to the first literal alone, before the usage is appended, so a percent sign
    // in a command's usage would stay as it is.
    return QStringLiteral("Usage: tarnvale-node %1 [options]\n\n").arg(command.name) + command.usage + globalOptions();
}

// The result points into the caller's vector: it is valid as long as that vector lives unchanged,
// and null when no name matches. Names are compared exactly, including case.
const NodeCommand *findCommand(const std::vector<NodeCommand> &commands, const QString &name) {
    const auto found = std::find_if(commands.begin(), commands.end(), [&](const NodeCommand &each) { return each.name == name; });
    return found == commands.end() ? nullptr : &*found;
}

} // namespace

int runCommandLine(const QStringList &arguments) {
    const std::vector<NodeCommand> known = commands();
    QCommandLineParser parser;
    // A word after a single dash is one long option: -json means --json, not the four flags j, s,
    // o and n.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Show the version."));
    const QCommandLineOption stateDir(QStringLiteral("state-dir"), QString(), QStringLiteral("dir"));
    const QCommandLineOption apiUrl(QStringLiteral("dev-api-url"), QString(), QStringLiteral("url"));
    const QCommandLineOption apiCa(QStringLiteral("dev-api-ca"), QString(), QStringLiteral("file"));
    const QStringList globalOptions = {QStringLiteral("state-dir"), QStringLiteral("dev-api-url"), QStringLiteral("dev-api-ca")};
    // Never a password on the command line: it would show in the process list and the history.
    const QCommandLineOption password(QStringLiteral("password"), QString(), QStringLiteral("password"));
    // The password option is registered so that the parser accepts it and the check further down
    // can answer with advice instead of an unknown-option error.
    parser.addOptions({help, version, stateDir, apiUrl, apiCa, password});
    // Every command's options are known to the parser; each command then takes only its own.
    for (const NodeCommand &command : known) {
        parser.addOptions(command.options);
    }
    // parse() reports an error back, where process() would print it and exit by itself. It skips
    // the first element as the program's name, which the caller has already cut off, so a name is
    // put in front again.
    if (!parser.parse(QStringList{QStringLiteral("tarnvale-node")} + arguments)) {
        complain(parser.errorText());
        std::cerr << usage(known).toStdString();
        return exitUsage;
    }
    const QStringList positional = parser.positionalArguments();
    // Tested before help and before the count of commands, so --version works without a command
    // and wins when both are given.
    if (parser.isSet(version)) {
        std::cout << "tarnvale-node " TARNVALE_VERSION "\n";
        return 0;
    }
    // `help`, `help <command>` and `<command> --help` print and touch nothing else.
    const bool helpCommand = !positional.isEmpty() && positional.first() == QStringLiteral("help");
    if (parser.isSet(help) || helpCommand) {
        // Both forms leave the command's name in the list: "help status" drops its first word and
        // "status --help" has just the one. A bare "help" or "--help" leaves it empty and gets the
        // general text.
        const QStringList asked = helpCommand ? positional.mid(1) : positional;
        if (asked.size() > 1) {
            complain(QStringLiteral("Help on one command at a time: %1").arg(asked.join(u' ')));
            return exitUsage;
        }
        if (asked.isEmpty()) {
            std::cout << usage(known).toStdString();
            return 0;
        }
        const NodeCommand *command = findCommand(known, asked.first());
        if (!command) {
            complain(QStringLiteral("Unknown command: %1").arg(asked.first()));
            std::cerr << usage(known).toStdString();
            return exitUsage;
        }
        std::cout << commandUsage(*command).toStdString();
        return 0;
    }
    if (positional.size() != 1) {
        complain(positional.isEmpty() ? QStringLiteral("No command given.")
                                      : QStringLiteral("One command at a time: %1").arg(positional.join(u' ')));
        std::cerr << usage(known).toStdString();
        return exitUsage;
    }
    if (parser.isSet(password)) {
        complain(QStringLiteral("A password is never taken as an argument: use --password-file F, or run on a terminal to be asked."));
        return exitUsage;
    }
    const QString name = positional.first();
    const NodeCommand *command = findCommand(known, name);
    if (!command) {
        complain(QStringLiteral("Unknown command: %1").arg(name));
        std::cerr << usage(known).toStdString();
        return exitUsage;
    }
    // Help and version have returned by now, so what is left must be a global option or one of
    // this command's own. For example "logout --json" parses, because status declares json, but
    // logout has no options and the call ends with 2.
    for (const QString &option : parser.optionNames()) {
        const bool own = std::any_of(command->options.begin(), command->options.end(),
                                     [&](const QCommandLineOption &each) { return each.names().contains(option); });
        if (!globalOptions.contains(option) && !own) {
            complain(QStringLiteral("--%1 is not an option of %2.").arg(option, name));
            return exitUsage;
        }
    }

    NodeSettings settings;
    // Set only when given, so that the default directory of NodeSettings stays in force otherwise.
    if (parser.isSet(stateDir)) {
        settings.stateDirectory = parser.value(stateDir);
    }
    if (parser.isSet(apiUrl)) {
        settings.apiUrl = QUrl(parser.value(apiUrl));
    }
    // An option that was not given has an empty value, which configureRegistry() takes as no extra
    // certificate.
    settings.apiCaFile = parser.value(apiCa);
    // Done before NodeProgram exists, so the registry is never set up on a directory that was
    // refused.
    if (const std::optional<QString> why = prepareStateDirectory(settings)) {
        complain(QStringLiteral("Refusing to start: %1").arg(*why));
        return exitFailed;
    }
    // Only the node loop logs what it does; a command prints its result.
    if (name != QStringLiteral("run")) {
        // Critical messages are not in the rules and still come through.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    }
    try {
        // Built inside the try because the constructor raises an exception for a certificate file
        // without a certificate; that then ends as a message and exit code 1.
        NodeProgram program(settings);
        return command->run(program, parser);
    } catch (const std::exception &e) {
        complain(userMessageOf(e));
        return exitFailed;
    }
}

} // namespace tarnvale::node
