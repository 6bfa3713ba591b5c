#include "node/node_commands.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/errors.h"
#include "core/logging/categories.h"
#include "core/process/helper_launcher.h"
#include "core/process/quit_signals.h"
#include "core/storage/app_paths.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/devices/providers/bridge_provider.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/devices/services/linux_exit_node_runtime_service.h"
#include "features/vpn/providers/connection_notifier.h"
#include "features/vpn/providers/heartbeat_loop.h"
#include "services/vpn/linux_wireguard_service.h"
#include "node/auto_connect_keeper.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QSysInfo>

#include <array>
#include <csignal>
#include <iostream>
#include <set>

#include <termios.h>
#include <unistd.h>

namespace tarnvale::node {

namespace {

void say(const QString &text) { std::cout << text.toStdString() << std::endl; }
void complain(const QString &text) { std::cerr << "tarnvale-node: " << text.toStdString() << std::endl; }

const QString notSignedIn = QStringLiteral("Not signed in. Run \"tarnvale-node login\" first.");
const QString notRegistered = QStringLiteral("This machine is not registered. Run \"tarnvale-node register\" first.");

QString usage() {
    return QStringLiteral(
        "Usage: tarnvale-node <command> [options]\n"
        "\n"
        "Commands:\n"
        "  login [--email E] [--password-file F]  sign in (asks on the terminal without a file)\n"
        "  register [--name N] [--reconnect ID]   register this machine as a device (default name: the host name),\n"
        "                                         or take over the existing device record ID\n"
        "  run                                    serve as the account's node until stopped (root)\n"
        "  status [--json]                        account, device, node, exit and auto-connect state\n"
        "                                         (exit status 3: not signed in, not registered or revoked)\n"
        "  logout                                 end sessions, take the node down, forget the credentials\n"
        "\n"
        "Options of every command:\n"
        "  --state-dir DIR     where credentials and tunnel configs are kept (default /var/lib/tarnvale-node)\n"
        "  --dev-api-url URL   a developer backend (HTTPS) instead of the built-in one\n"
        "  --dev-api-ca FILE   an extra CA certificate (PEM) to trust for that backend\n");
}

// One line from `path` (the password), without its line end.
std::optional<QString> readPasswordFile(const QString &path, QString &why) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("Cannot read the password file %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    const QByteArray bytes = file.read(4096);
    QString password = QString::fromUtf8(bytes.left(bytes.indexOf('\n') < 0 ? bytes.size() : bytes.indexOf('\n')));
    if (password.endsWith(u'\r')) {
        password.chop(1);
    }
    if (password.isEmpty()) {
        why = QStringLiteral("The password file %1 is empty.").arg(path);
        return std::nullopt;
    }
    return password;
}

// The terminal's settings while a password is asked for without echo: a signal that ends the
// program then (Ctrl-C, a hang-up) puts them back first, or the shell is left without echo.
termios savedTerminal{};
constexpr std::array promptSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndEnd(int signal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    const char newline = '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, &newline, 1);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Asks on the terminal; the password is not echoed.
std::optional<QString> askOnTerminal(const QString &prompt, bool secret) {
    if (::isatty(STDIN_FILENO) == 0) {
        return std::nullopt;
    }
    std::cerr << prompt.toStdString() << std::flush;
    const bool hide = secret && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
    std::array<struct sigaction, promptSignals.size()> before{};
    if (hide) {
        struct sigaction restore {};
        restore.sa_handler = restoreTerminalAndEnd;
        sigemptyset(&restore.sa_mask);
        for (size_t i = 0; i < promptSignals.size(); ++i) {
            ::sigaction(promptSignals[i], &restore, &before[i]);
        }
        termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (hide) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        for (size_t i = 0; i < promptSignals.size(); ++i) {
            ::sigaction(promptSignals[i], &before[i], nullptr);
        }
        std::cerr << std::endl;
    }
    if (!ok) {
        return std::nullopt;
    }
    return QString::fromStdString(line);
}

QString ageText(qint64 seconds) {
    if (seconds < 120) {
        return QStringLiteral("%1 s ago").arg(seconds);
    }
    if (seconds < 7200) {
        return QStringLiteral("%1 min ago").arg(seconds / 60);
    }
    return QStringLiteral("%1 h ago").arg(seconds / 3600);
}

QString bytesText(qint64 bytes) {
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    if (bytes < 1024 * 1024) {
        return QStringLiteral("%1 KiB").arg(static_cast<double>(bytes) / 1024.0, 0, 'f', 1);
    }
    return QStringLiteral("%1 MiB").arg(static_cast<double>(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

QString yesNo(bool value) { return value ? QStringLiteral("yes") : QStringLiteral("no"); }

// The node interface's peers from the helper's diagnostics: `wg show` listings of handshakes
// ("<key>\t<unix seconds>") and transfer ("<key>\t<received>\t<sent>").
json::OrderedJson peersFrom(const json::Json &diagnostics, qint64 now) {
    QHash<QString, json::OrderedJson> peers;
    QStringList order;
    const auto lines = [&](const char *key) {
        const json::Json *value = json::find(diagnostics, {key});
        return value != nullptr && value->is_string() ? QString::fromStdString(value->get<std::string>()).split(u'\n', Qt::SkipEmptyParts)
                                                      : QStringList();
    };
    const auto peer = [&](const QString &key) -> json::OrderedJson & {
        if (!peers.contains(key)) {
            order << key;
            peers.insert(key, json::OrderedJson{{"public_key", key.toStdString()}});
        }
        return peers[key];
    };
    for (const QString &line : lines("latest_handshakes")) {
        const QStringList fields = line.split(u'\t');
        bool ok = false;
        const qint64 at = fields.value(1).toLongLong(&ok);
        if (fields.size() == 2 && ok) {
            peer(fields[0])["handshake_age_seconds"] = at > 0 ? json::OrderedJson(std::max<qint64>(0, now - at)) : json::OrderedJson(nullptr);
        }
    }
    for (const QString &line : lines("transfer")) {
        const QStringList fields = line.split(u'\t');
        bool receivedOk = false;
        bool sentOk = false;
        const qint64 received = fields.value(1).toLongLong(&receivedOk);
        const qint64 sent = fields.value(2).toLongLong(&sentOk);
        if (fields.size() == 3 && receivedOk && sentOk) {
            peer(fields[0])["received_bytes"] = received;
            peer(fields[0])["sent_bytes"] = sent;
        }
    }
    json::OrderedJson list = json::OrderedJson::array();
    for (const QString &key : order) {
        list.push_back(peers.value(key));
    }
    return list;
}

class NodeProgram {
public:
    explicit NodeProgram(NodeSettings settings) : m_settings(std::move(settings)) { configureRegistry(m_registry, m_settings); }

    QCoro::Task<int> login(QString email, QString passwordFile);
    QCoro::Task<int> registerDevice(QString name, QString reconnectId);
    QCoro::Task<int> status(bool asJson);
    QCoro::Task<int> logout();
    // Starts the node loop; the event loop then runs until a quit signal or a sign-out.
    QCoro::Task<int> startRun();
    // A quit that came while the loop was being started has ended it already: its exit code.
    [[nodiscard]] std::optional<int> finishedWith() const { return m_finished ? std::optional(m_exitCode) : std::nullopt; }

private:
    QCoro::Task<bool> signedIn();
    QCoro::Task<> stopEverything();
    QCoro::Task<> finishRun(int code);
    QString authError();
    QString signInProblem();

    NodeSettings m_settings;
    state::Registry m_registry;
    std::unique_ptr<HeartbeatLoop> m_heartbeat;
    std::unique_ptr<AutoConnectKeeper> m_autoConnect;
    std::unique_ptr<QuitSignals> m_quitSignals;
    QMetaObject::Connection m_authWatch;
    QMetaObject::Connection m_revokedWatch;
    bool m_finishing = false;
    bool m_finished = false;
    int m_exitCode = 0;
};

// Why the stored sign-in could not be used: none stored, or the backend could not be asked.
QString NodeProgram::signInProblem() {
    if (const auto *error = std::get_if<AuthStateError>(&m_registry.read(authProvider)->state())) {
        return QStringLiteral("The sign-in could not be checked with the backend: %1").arg(error->message);
    }
    return notSignedIn;
}

QString NodeProgram::authError() {
    if (const auto *error = std::get_if<AuthStateError>(&m_registry.read(authProvider)->state())) {
        return error->message;
    }
    return QStringLiteral("the backend did not accept the sign-in");
}

QCoro::Task<bool> NodeProgram::signedIn() {
    auto auth = m_registry.read(authProvider);
    if (!auth->isAuthenticated()) {
        co_await auth->checkAuth();
    }
    co_return auth->isAuthenticated();
}

QCoro::Task<int> NodeProgram::login(QString email, QString passwordFile) {
    if (email.trimmed().isEmpty()) {
        const QString prompt = QStringLiteral("Email: ");
        const std::optional<QString> asked = askOnTerminal(prompt, false);
        if (!asked) {
            complain(QStringLiteral("No email: give --email E (or run on a terminal to be asked)."));
            co_return exitUsage;
        }
        email = *asked;
    }
    email = email.trimmed();
    QString password;
    if (!passwordFile.isEmpty()) {
        QString why;
        const std::optional<QString> read = readPasswordFile(passwordFile, why);
        if (!read) {
            complain(why);
            co_return exitFailed;
        }
        password = *read;
    } else {
        const std::optional<QString> asked = askOnTerminal(QStringLiteral("Password: "), true);
        if (!asked || asked->isEmpty()) {
            complain(QStringLiteral("No password: give --password-file F (or run on a terminal to be asked)."));
            co_return exitUsage;
        }
        password = *asked;
    }
    auto auth = m_registry.read(authProvider);
    co_await auth->login(email, password);
    if (!auth->isAuthenticated()) {
        complain(QStringLiteral("Sign-in failed: %1").arg(authError()));
        co_return exitFailed;
    }
    const auto &user = std::get<AuthStateAuthenticated>(auth->state()).user;
    say(QStringLiteral("Signed in as %1.").arg(user.email.value_or(email)));
    co_return 0;
}

QCoro::Task<int> NodeProgram::registerDevice(QString name, QString reconnectId) {
    if (!co_await signedIn()) {
        complain(signInProblem());
        co_return exitFailed;
    }
    auto devices = m_registry.read(devicesProvider);
    co_await devices->fetchDevices();
    const auto *loaded = std::get_if<DevicesStateLoaded>(&devices->state());
    if (loaded == nullptr) {
        const auto *error = std::get_if<DevicesStateError>(&devices->state());
        complain(QStringLiteral("Cannot list the account's devices: %1").arg(error ? error->message : QStringLiteral("unknown error")));
        co_return exitFailed;
    }
    auto storage = m_registry.read(secureStorageProvider);
    const std::optional<QString> localId = co_await storage->getLocalDeviceId();
    for (const Device &device : loaded->devices) {
        if (localId && device.id == *localId) {
            say(QStringLiteral("This machine is already registered as \"%1\" (device %2).").arg(device.deviceName, device.id));
            co_return 0;
        }
    }
    const auto isLinux = [](const Device &device) { return device.platform.toLower() == QStringLiteral("linux"); };
    if (!reconnectId.isEmpty()) {
        const auto found = std::find_if(loaded->devices.begin(), loaded->devices.end(),
                                        [&](const Device &device) { return device.id == reconnectId && isLinux(device); });
        if (found == loaded->devices.end()) {
            complain(QStringLiteral("No existing Linux device with id %1 was found.").arg(reconnectId));
            co_return exitFailed;
        }
        const std::optional<Device> device = co_await devices->reauthorizeDevice(reconnectId);
        if (!device) {
            complain(QStringLiteral("Could not reconnect this device."));
            co_return exitFailed;
        }
        say(QStringLiteral("Reconnected as \"%1\". Existing shares were preserved.").arg(device->deviceName));
        co_return 0;
    }
    name = (name.isEmpty() ? QSysInfo::machineHostName() : name).trimmed();
    if (name.isEmpty()) {
        complain(QStringLiteral("No device name: give --name N."));
        co_return exitUsage;
    }
    // A record of the same name is most likely this machine before a reinstall: taking it over
    // keeps its shares and approvals, but only the user can tell, so nothing is guessed.
    QStringList sameName;
    for (const Device &device : loaded->devices) {
        if (isLinux(device) && device.deviceName == name) {
            sameName << device.id;
        }
    }
    if (!sameName.isEmpty()) {
        complain(QStringLiteral("The account already has a Linux device named \"%1\" (id %2). To use this machine as that "
                                "device (keeping its shares and approvals), run \"tarnvale-node register --reconnect ID\"; "
                                "to register a new device, choose another name with --name.")
                     .arg(name, sameName.join(QStringLiteral(", "))));
        co_return exitFailed;
    }
    const std::optional<Device> device = co_await devices->registerDevice(name, QSysInfo::prettyProductName());
    if (!device) {
        const auto *error = std::get_if<DevicesStateError>(&devices->state());
        complain(QStringLiteral("Failed to register device: %1").arg(error ? error->message : QStringLiteral("unknown error")));
        co_return exitFailed;
    }
    say(QStringLiteral("Device \"%1\" registered! Approve it as a node on its device page in the app, then start "
                       "\"tarnvale-node run\".")
            .arg(device->deviceName));
    co_return 0;
}

QCoro::Task<int> NodeProgram::status(bool asJson) {
    json::OrderedJson report = json::OrderedJson::object();
    QStringList lines;
    const bool authenticated = co_await signedIn();
    auto auth = m_registry.read(authProvider);
    if (!authenticated) {
        const auto *error = std::get_if<AuthStateError>(&auth->state());
        report["account"] = {{"signed_in", false}, {"error", error ? json::OrderedJson(error->message.toStdString()) : json::OrderedJson(nullptr)}};
        lines << (error ? QStringLiteral("Account: the sign-in could not be checked: %1").arg(error->message)
                        : QStringLiteral("Account: not signed in"));
    } else {
        const auto &user = std::get<AuthStateAuthenticated>(auth->state()).user;
        report["account"] = {{"signed_in", true}, {"email", json::textOrNull(user.email)}, {"display_name", user.displayName.toStdString()}};
        lines << QStringLiteral("Account: %1 (signed in)").arg(user.email.value_or(user.displayName));
    }
    auto storage = m_registry.read(secureStorageProvider);
    const std::optional<QString> deviceId = co_await storage->getLocalDeviceId();
    auto api = m_registry.read(apiClientProvider);
    std::optional<Device> device;
    bool revoked = false;
    if (!deviceId) {
        report["device"] = nullptr;
        lines << QStringLiteral("Device: not registered");
    } else if (authenticated) {
        try {
            const QString path = apiPath(QStringLiteral("/devices/{}"), {*deviceId});
            const json::Json body = co_await api->get(path);
            device = Device::fromJson(body);
        } catch (const ApiException &e) {
            revoked = e.statusCode() == 404 || e.statusCode() == 403;
            if (revoked) {
                lines << QStringLiteral("Device: %1 was revoked (the account no longer has this machine's device). Run "
                                        "\"tarnvale-node register\" to register it again.")
                             .arg(*deviceId);
                report["device"] = {{"id", deviceId->toStdString()}, {"revoked", true}};
            } else {
                lines << QStringLiteral("Device: %1 (cannot read its record: %2)").arg(*deviceId, e.message());
                report["device"] = {{"id", deviceId->toStdString()}, {"error", e.message().toStdString()}};
            }
        } catch (const std::exception &e) {
            lines << QStringLiteral("Device: %1 (cannot read its record: %2)").arg(*deviceId, userMessageOf(e));
            report["device"] = {{"id", deviceId->toStdString()}, {"error", userMessageOf(e).toStdString()}};
        }
    } else {
        report["device"] = {{"id", deviceId->toStdString()}};
        lines << QStringLiteral("Device: %1").arg(*deviceId);
    }
    if (device) {
        report["device"] = {{"id", device->id.toStdString()},
                            {"name", device->deviceName.toStdString()},
                            {"node_approved", device->isNodeApproved},
                            {"exit_node", device->isExitNodeCapable},
                            {"local_exit_breakout", device->preferLocalExitBreakout},
                            {"online", device->isOnline}};
        lines << QStringLiteral("Device: \"%1\" (id %2), approved as node: %3, exit node: %4")
                     .arg(device->deviceName, device->id, yesNo(device->isNodeApproved), yesNo(device->isExitNodeCapable));
    }

    // What the kernel shows, through the helper (as root).
    const std::shared_ptr<AppPaths> paths = m_registry.read(appPathsProvider);
    HelperLauncher helper(std::make_shared<ProcessProgramRunner>(), paths->helperDirectory,
                          {QStringLiteral("The helper is missing."), QStringLiteral("No way to run the helper."),
                           QStringLiteral("The helper failed."), true},
                          lcVpnNode);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (::geteuid() != 0) {
        report["node"] = {{"error", "run as root to see the node interface"}};
        lines << QStringLiteral("Node: run as root to see the node interface");
    } else {
        try {
            const QString command = QStringLiteral("diagnostics");
            const ProgramOutcome diagnostics = co_await helper.run(command, {});
            const std::optional<json::Json> parsed = json::parseUntrusted(diagnostics.standardOutput.toStdString());
            if (!parsed || !parsed->is_object()) {
                throw std::runtime_error("the helper's diagnostics are unreadable");
            }
            const json::Json *health = json::find(*parsed, {"status"});
            const json::Json noHealth = json::Json::object();
            const json::Json &exit = health != nullptr && health->is_object() ? *health : noHealth;
            const bool present = kernelInterfaceCounters(linux_node::interfaceName).has_value();
            const json::OrderedJson peers = present ? peersFrom(*parsed, now) : json::OrderedJson::array();
            report["node"] = {{"interface", linux_node::interfaceName.toStdString()}, {"up", present}, {"peers", peers}};
            lines << QStringLiteral("Node interface %1: %2").arg(linux_node::interfaceName, present ? QStringLiteral("up") : QStringLiteral("down"));
            for (const auto &peer : peers) {
                const QString key = QString::fromStdString(peer.at("public_key").get<std::string>());
                const auto age = peer.find("handshake_age_seconds");
                lines << QStringLiteral("  peer %1: handshake %2, received %3, sent %4")
                             .arg(key.left(12) + QStringLiteral("…"),
                                  age != peer.end() && age->is_number() ? ageText(age->get<qint64>()) : QStringLiteral("never"),
                                  bytesText(peer.value("received_bytes", qint64(0))), bytesText(peer.value("sent_bytes", qint64(0))));
            }
            const bool enabled = json::boolOr(exit, "enabled", false);
            report["exit"] = {{"enabled", enabled},
                              {"healthy", json::boolOr(exit, "healthy", false)},
                              {"nat_configured", json::boolOr(exit, "nat_configured", false)},
                              {"forward_rules_configured", json::boolOr(exit, "forward_rules_configured", false)},
                              {"ip_forward_enabled", json::boolOr(exit, "ip_forward_enabled", false)},
                              {"error_reason", json::textOr(exit, "error_reason", QString()).toStdString()}};
            if (!enabled) {
                lines << QStringLiteral("Exit: not enabled");
            } else {
                lines << QStringLiteral("Exit: %1 (NAT %2, forwarding rules %3, IP forwarding %4)%5")
                             .arg(json::boolOr(exit, "healthy", false) ? QStringLiteral("healthy") : QStringLiteral("NOT healthy"),
                                  yesNo(json::boolOr(exit, "nat_configured", false)),
                                  yesNo(json::boolOr(exit, "forward_rules_configured", false)),
                                  yesNo(json::boolOr(exit, "ip_forward_enabled", false)),
                                  json::textOr(exit, "error_reason", QString()).isEmpty()
                                      ? QString()
                                      : QStringLiteral(": ") + json::textOr(exit, "error_reason", QString()));
            }
        } catch (const std::exception &e) {
            report["node"] = {{"error", userMessageOf(e).toStdString()}};
            lines << QStringLiteral("Node: the helper's status is unavailable: %1").arg(userMessageOf(e));
        }
    }

    if (device && authenticated) {
        try {
            const QString path = apiPath(QStringLiteral("/devices/{}/bridge"), {device->id});
            const json::Json bridge = co_await api->get(path);
            const BridgeState state = BridgeState::fromJson(bridge);
            report["bridge"] = {{"enabled", state.enabled},
                                {"partner", state.pair ? json::OrderedJson(state.pair->deviceName.toStdString()) : json::OrderedJson(nullptr)},
                                {"connection_type", bridge::wireValue(state.connectionType).toStdString()}};
            lines << (state.enabled ? QStringLiteral("Bridge: on, partner %1, via %2 (the bridge's traffic is not carried by this program)")
                                          .arg(state.pair ? QStringLiteral("\"%1\"").arg(state.pair->deviceName) : QStringLiteral("none"),
                                               bridge::wireValue(state.connectionType))
                                    : QStringLiteral("Bridge: off"));
        } catch (const std::exception &e) {
            lines << QStringLiteral("Bridge: unavailable: %1").arg(userMessageOf(e));
        }
        try {
            const std::optional<AutoConnectTarget> target = co_await AutoConnectKeeper::fetchTarget(api, device->id);
            json::OrderedJson autoConnect = {{"target", target ? json::OrderedJson{{"id", target->id.toStdString()}, {"name", target->deviceName.toStdString()}}
                                                               : json::OrderedJson(nullptr)}};
            QString line = target ? QStringLiteral("Auto-connect: to \"%1\"").arg(target->deviceName) : QStringLiteral("Auto-connect: none");
            if (const std::optional<VpnTransferStats> counters = kernelInterfaceCounters(linux_tunnel::interfaceName)) {
                autoConnect["tunnel"] = {{"interface", linux_tunnel::interfaceName.toStdString()},
                                         {"received_bytes", counters->downloadBytes},
                                         {"sent_bytes", counters->uploadBytes}};
                line += QStringLiteral(", tunnel %1 up (received %2, sent %3)")
                            .arg(linux_tunnel::interfaceName, bytesText(counters->downloadBytes), bytesText(counters->uploadBytes));
            } else {
                autoConnect["tunnel"] = nullptr;
                line += target ? QStringLiteral(", no tunnel up") : QString();
            }
            report["auto_connect"] = autoConnect;
            lines << line;
        } catch (const std::exception &e) {
            lines << QStringLiteral("Auto-connect: unavailable: %1").arg(userMessageOf(e));
        }
    }
    if (asJson) {
        std::cout << report.dump(2) << std::endl;
    } else {
        for (const QString &line : lines) {
            say(line);
        }
    }
    // Scripts and monitoring tell a node that cannot serve until a person acts by the exit code.
    if (std::holds_alternative<AuthStateError>(auth->state())) {
        co_return exitFailed;
    }
    co_return authenticated && deviceId && !revoked ? 0 : exitNotReady;
}

// The session ends, the tunnel and the node go down; each step runs even when one before failed.
QCoro::Task<> NodeProgram::stopEverything() {
    if (m_autoConnect) {
        m_autoConnect->stop();
    }
    m_heartbeat.reset();
    auto connection = m_registry.read(connectionProvider);
    try {
        if (connection->desiredConnection() || connection->state().status != VpnConnectionStatus::disconnected) {
            co_await connection->disconnect();
        }
        // A connect the disconnect superseded ends its session before the program does.
        co_await connection->waitForAttempts(ConnectionNotifier::attemptsSettleLimit);
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "ending the session failed:" << e.what();
    }
    try {
        co_await m_registry.read(exitNodeRuntimeControllerProvider)->stop();
    } catch (const std::exception &e) {
        qCWarning(lcVpnNode) << "taking the node down failed:" << e.what();
    }
}

QCoro::Task<int> NodeProgram::logout() {
    const bool root = ::geteuid() == 0;
    // The node goes down also when the backend cannot be reached: it must not keep serving.
    if (root) {
        co_await stopEverything();
    }
    if (co_await signedIn()) {
        co_await m_registry.read(authProvider)->logout();
    } else {
        co_await m_registry.read(secureStorageProvider)->clearTokens();
    }
    say(root ? QStringLiteral("Signed out; the node is down and the credentials are removed.")
             : QStringLiteral("Signed out; the credentials are removed (the node interface is left to root)."));
    co_return 0;
}

QCoro::Task<> NodeProgram::finishRun(int code) {
    if (m_finishing) {
        co_return;
    }
    m_finishing = true;
    m_exitCode = code;
    QObject::disconnect(m_authWatch);
    QObject::disconnect(m_revokedWatch);
    qCInfo(lcVpnNode) << "stopping: ending the session and taking the node down";
    co_await stopEverything();
    m_finished = true;
    QCoreApplication::exit(code); // does nothing before the event loop runs: see finishedWith()
}

QCoro::Task<int> NodeProgram::startRun() {
    if (::geteuid() != 0) {
        complain(QStringLiteral("\"run\" needs root: it brings up WireGuard interfaces and firewall rules through the helper."));
        co_return exitFailed;
    }
    m_quitSignals = std::make_unique<QuitSignals>();
    QObject::connect(m_quitSignals.get(), &QuitSignals::quitRequested, [this] { runDetached(finishRun(0), lcVpnNode(), "stopping"); });
    // The loop follows the sign-in from here on: the check below starts it.
    m_heartbeat = std::make_unique<HeartbeatLoop>(m_registry);
    if (!co_await signedIn()) {
        // When the backend cannot be reached yet (early at boot) the service starts again.
        complain(signInProblem());
        co_return std::holds_alternative<AuthStateError>(m_registry.read(authProvider)->state()) ? exitFailed : exitNotReady;
    }
    const std::optional<QString> deviceId = co_await m_registry.read(secureStorageProvider)->getLocalDeviceId();
    if (!deviceId) {
        complain(notRegistered);
        co_return exitNotReady;
    }
    if (m_finishing) {
        co_return -1; // a signal came meanwhile: its stop ends the program
    }
    auto auth = m_registry.read(authProvider);
    m_authWatch = QObject::connect(auth.get(), &AuthNotifier::stateChanged, [this, raw = auth.get()] {
        if (!raw->isAuthenticated() && !std::holds_alternative<AuthStateLoading>(raw->state())) {
            complain(QStringLiteral("Signed out by the backend; the node stops. Run \"tarnvale-node login\" again."));
            runDetached(finishRun(exitNotReady), lcVpnNode(), "stopping");
        }
    });
    // Revoked from another device: this machine may not serve, and only a person can register it
    // again, so the service stays down.
    auto controller = m_registry.read(exitNodeRuntimeControllerProvider);
    m_revokedWatch = QObject::connect(controller.get(), &ExitNodeRuntimeController::localDeviceRevokedChanged, [this, raw = controller.get()] {
        if (raw->localDeviceRevoked()) {
            complain(QStringLiteral("This device was revoked from another device; the node stops. Run \"tarnvale-node register\" "
                                    "to register this machine again."));
            runDetached(finishRun(exitNotReady), lcVpnNode(), "stopping");
        }
    });
    m_autoConnect = std::make_unique<AutoConnectKeeper>(m_registry, *deviceId);
    m_autoConnect->start();
    qCInfo(lcVpnNode) << "serving as device" << *deviceId;
    co_return -1;
}

} // namespace

int runCommandLine(const QStringList &arguments) {
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const QCommandLineOption stateDir(QStringLiteral("state-dir"), QString(), QStringLiteral("dir"));
    const QCommandLineOption apiUrl(QStringLiteral("dev-api-url"), QString(), QStringLiteral("url"));
    const QCommandLineOption apiCa(QStringLiteral("dev-api-ca"), QString(), QStringLiteral("file"));
    const QCommandLineOption email(QStringLiteral("email"), QString(), QStringLiteral("email"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"), QString(), QStringLiteral("file"));
    const QCommandLineOption name(QStringLiteral("name"), QString(), QStringLiteral("name"));
    const QCommandLineOption reconnect(QStringLiteral("reconnect"), QString(), QStringLiteral("id"));
    const QCommandLineOption json(QStringLiteral("json"), QString());
    // Never a password on the command line: it would show in the process list and the history.
    const QCommandLineOption password(QStringLiteral("password"), QString(), QStringLiteral("password"));
    parser.addOptions({help, stateDir, apiUrl, apiCa, email, passwordFile, name, reconnect, json, password});
    if (!parser.parse(QStringList{QStringLiteral("tarnvale-node")} + arguments)) {
        complain(parser.errorText());
        std::cerr << usage().toStdString();
        return exitUsage;
    }
    if (parser.isSet(help)) {
        std::cout << usage().toStdString();
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        complain(positional.isEmpty() ? QStringLiteral("No command given.")
                                      : QStringLiteral("One command at a time: %1").arg(positional.join(u' ')));
        std::cerr << usage().toStdString();
        return exitUsage;
    }
    if (parser.isSet(password)) {
        complain(QStringLiteral("A password is never taken as an argument: use --password-file F, or run on a terminal to be asked."));
        return exitUsage;
    }
    const QString command = positional.first();
    const std::map<QString, std::set<QString>> commandOptions = {
        {QStringLiteral("login"), {QStringLiteral("email"), QStringLiteral("password-file")}},
        {QStringLiteral("register"), {QStringLiteral("name"), QStringLiteral("reconnect")}},
        {QStringLiteral("run"), {}},
        {QStringLiteral("status"), {QStringLiteral("json")}},
        {QStringLiteral("logout"), {}},
    };
    const auto known = commandOptions.find(command);
    if (known == commandOptions.end()) {
        complain(QStringLiteral("Unknown command: %1").arg(command));
        std::cerr << usage().toStdString();
        return exitUsage;
    }
    for (const QString &option : parser.optionNames()) {
        const bool global = option == QStringLiteral("state-dir") || option == QStringLiteral("dev-api-url") ||
                            option == QStringLiteral("dev-api-ca");
        if (!global && known->second.count(option) == 0) {
            complain(QStringLiteral("--%1 is not an option of %2.").arg(option, command));
            return exitUsage;
        }
    }

    NodeSettings settings;
    if (parser.isSet(stateDir)) {
        settings.stateDirectory = parser.value(stateDir);
    }
    if (parser.isSet(apiUrl)) {
        settings.apiUrl = QUrl(parser.value(apiUrl));
    }
    settings.apiCaFile = parser.value(apiCa);
    if (const std::optional<QString> why = prepareStateDirectory(settings)) {
        complain(QStringLiteral("Refusing to start: %1").arg(*why));
        return exitFailed;
    }
    // Only the node loop logs what it does; a command prints its result.
    if (command != QStringLiteral("run")) {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    }
    try {
        NodeProgram program(settings);
        if (command == QStringLiteral("login")) {
            return QCoro::waitFor(program.login(parser.value(email), parser.value(passwordFile)));
        }
        if (command == QStringLiteral("register")) {
            return QCoro::waitFor(program.registerDevice(parser.value(name), parser.value(reconnect)));
        }
        if (command == QStringLiteral("status")) {
            return QCoro::waitFor(program.status(parser.isSet(json)));
        }
        if (command == QStringLiteral("logout")) {
            return QCoro::waitFor(program.logout());
        }
        const int started = QCoro::waitFor(program.startRun());
        if (started >= 0) {
            return started;
        }
        if (const std::optional<int> code = program.finishedWith()) {
            return *code;
        }
        return QCoreApplication::exec();
    } catch (const std::exception &e) {
        complain(userMessageOf(e));
        return exitFailed;
    }
}

} // namespace tarnvale::node
