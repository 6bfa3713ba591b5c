#include "features/devices/services/linux_exit_node_runtime_service.h"

#include "core/errors.h"
#include "core/logging/categories.h"
#include "core/net/wireguard_syntax.h"
#include "features/devices/services/address_detection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkInterface>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale {

namespace {

const QString helperMissing = QStringLiteral("Bundled Linux exit-node helper was not found.");
const QString noLauncher =
    QStringLiteral("Linux exit-node helper needs root privileges. Install pkexec or run the VPN client with sudo.");
const QString helperFailed = QStringLiteral("Linux exit-node helper command failed.");
const QString commandSyncNode = QStringLiteral("sync-node");
const QString commandTeardown = QStringLiteral("teardown-node");
const QString commandEnableExit = QStringLiteral("enable-exit-node");
const QString commandDisableExit = QStringLiteral("disable-exit-node");

// The file goes to wg-quick as root: a value outside its syntax (a line break could add lines of
// its own) refuses the whole config before any file is written. The log names the field, never
// the value: a key may be the private one.
QString checkedValue(const QString &value, const char *what, bool (*valid)(const QString &)) {
    if (!valid(value)) {
        qCWarning(lcVpnNode) << "session config refused: invalid" << what;
        throw WireGuardUnavailableException(QStringLiteral("Session config has an invalid %1.").arg(QLatin1String(what)));
    }
    return value;
}

QString checkedList(const QStringList &values, const char *what, bool (*valid)(const QString &)) {
    for (const QString &value : values) {
        checkedValue(value, what, valid);
    }
    return values.join(QStringLiteral(", "));
}

[[noreturn]] void throwFileError(const QString &path, int error) {
    throw std::runtime_error(QStringLiteral("Cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))).toStdString());
}

// Created 0600 (the file holds the private key), replaced in place and flushed to disk.
void writeConfigFile(const QString &path, const QString &text) {
    const QString directory = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(directory)) {
        throwFileError(directory, errno != 0 ? errno : EACCES);
    }
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throwFileError(path, errno);
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) {
        ::fchmod(fd, info.st_mode & 0700); // an older, wider file is narrowed, never the reverse
    }
    const QByteArray bytes = text.toUtf8();
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throwFileError(path, error);
        }
        written += n;
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throwFileError(path, error);
    }
    if (::close(fd) != 0) {
        throwFileError(path, errno);
    }
}

} // namespace

QString linuxDataPath(const QProcessEnvironment &environment) {
    if (const QString xdg = environment.value(QStringLiteral("XDG_DATA_HOME")); !xdg.isEmpty()) {
        return xdg;
    }
    if (const QString home = environment.value(QStringLiteral("HOME")); !home.isEmpty()) {
        return home + QStringLiteral("/.local/share");
    }
    return QDir::tempPath();
}

QString buildNodeConfig(const NodeWGInterface &interface, const QList<DeviceWGPeer> &peers, const QString &privateKey) {
    QString text;
    text += QStringLiteral("[Interface]\n");
    text += QStringLiteral("PrivateKey = ") + checkedValue(privateKey, "private key", wg::isKey) + u'\n';
    text += QStringLiteral("Address = ") + checkedList(interface.address, "address", wg::isAddressWithPrefix) + u'\n';
    text += QStringLiteral("ListenPort = ") + QString::number(interface.listenPort) + u'\n';
    if (interface.hasRelay()) {
        text += QStringLiteral("\n[Peer]\n");
        text += QStringLiteral("PublicKey = ") + checkedValue(*interface.relayPublicKey, "relay public key", wg::isKey) + u'\n';
        text += QStringLiteral("Endpoint = ") + checkedValue(*interface.relayEndpoint, "relay endpoint", wg::isEndpoint) + u'\n';
        text += QStringLiteral("AllowedIPs = ") + linux_node::meshRange + u'\n';
        text += QStringLiteral("PersistentKeepalive = 25\n");
    }
    for (const DeviceWGPeer &peer : peers) {
        text += QStringLiteral("\n[Peer]\n");
        text += QStringLiteral("PublicKey = ") + checkedValue(peer.publicKey, "peer public key", wg::isKey) + u'\n';
        text += QStringLiteral("AllowedIPs = ") + checkedList(peer.allowedIps, "peer address", wg::isAddressWithPrefix) + u'\n';
        text += QStringLiteral("PersistentKeepalive = ") + QString::number(peer.persistentKeepalive) + u'\n';
    }
    return text;
}

std::optional<QString> resolveExitClientCidr(const QList<DeviceWGPeer> &peers) {
    const DeviceWGPeer *only = nullptr;
    int count = 0;
    for (const DeviceWGPeer &peer : peers) {
        if (peer.mode == QStringLiteral("exit")) {
            only = &peer;
            ++count;
        }
    }
    if (count == 0) {
        return std::nullopt;
    }
    if (count == 1 && !only->allowedIps.isEmpty()) {
        return only->allowedIps.first();
    }
    return linux_node::meshRange;
}

LinuxExitNodeRuntimeService::Options LinuxExitNodeRuntimeService::defaults() {
    Options options;
    options.runner = std::make_shared<ProcessProgramRunner>();
    options.helperDirectory = QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath();
    options.dataDirectory = linuxDataPath(QProcessEnvironment::systemEnvironment());
    options.detectPhysicalIP = [] { return detectPhysicalIP(); };
    options.nodeInterfacePresent = [] { return QNetworkInterface::interfaceFromName(linux_node::interfaceName).isValid(); };
    return options;
}

LinuxExitNodeRuntimeService::LinuxExitNodeRuntimeService(Options options) : m_options(std::move(options)) {}

QString LinuxExitNodeRuntimeService::configFilePath() const {
    return m_options.dataDirectory + QStringLiteral("/tarnvale/") + linux_node::interfaceName + QStringLiteral(".conf");
}

void LinuxExitNodeRuntimeService::forget() {
    m_lastText.reset();
    m_configPath.reset();
    m_exitOn = false;
    m_exitRange.clear();
    m_exitBreakout = false;
    m_exitSettled = false;
}

QCoro::Task<> LinuxExitNodeRuntimeService::sync(DeviceSessionConfigResponse config, LocalDeviceIdentity identity,
                                                bool preferLocalExitBreakout) {
    auto self = shared_from_this();
    if (!config.interface.hasRelay() && config.peers.isEmpty()) {
        co_await stop();
        co_return;
    }
    const QString text = buildNodeConfig(config.interface, config.peers, identity.privateKey);
    const QString path = configFilePath();
    m_stopped = false;
    writeConfigFile(path, text);
    m_configPath = path;
    if (m_lastText != text) {
        const QStringList arguments{QStringLiteral("--config"), path, QStringLiteral("--vpn-if"), linux_node::interfaceName};
        co_await runHelper(commandSyncNode, arguments);
        m_lastText = text;
    }

    const std::optional<QString> range = resolveExitClientCidr(config.peers);
    if (!range) {
        if (m_exitOn || !m_exitSettled) {
            co_await runHelper(commandDisableExit, QStringList());
            m_exitOn = false;
            m_exitRange.clear();
            m_exitBreakout = false;
        }
        m_exitSettled = true;
        co_return;
    }
    if (!m_exitOn || m_exitRange != *range || m_exitBreakout != preferLocalExitBreakout) {
        QStringList arguments{QStringLiteral("--vpn-if"), linux_node::interfaceName, QStringLiteral("--client-cidr"), *range};
        if (const auto physical = m_options.detectPhysicalIP ? m_options.detectPhysicalIP() : std::nullopt) {
            arguments << QStringLiteral("--physical-ip") << *physical;
        }
        if (preferLocalExitBreakout) {
            arguments << QStringLiteral("--prefer-local-exit-breakout");
        }
        co_await runHelper(commandEnableExit, arguments);
        m_exitOn = true;
        m_exitRange = *range;
        m_exitBreakout = preferLocalExitBreakout;
    }
    m_exitSettled = true;
}

QCoro::Task<> LinuxExitNodeRuntimeService::stop() {
    auto self = shared_from_this();
    // Once stopped, a further stop has nothing to undo; running the helper again would only
    // bring up an admin prompt on every pass for a device that is not a node.
    if (m_stopped) {
        co_return;
    }
    // Nothing applied by this run of the app and no node interface left from an earlier one:
    // there is nothing to take down, and asking for root rights here would prompt every user at
    // every start and sign-out.
    const bool leftover = !m_options.nodeInterfacePresent || m_options.nodeInterfacePresent();
    if (!m_configPath && !m_exitOn && !leftover) {
        forget();
        m_stopped = true;
        co_return;
    }
    try {
        co_await runHelper(commandDisableExit, QStringList());
    } catch (const std::exception &e) {
        qCInfo(lcVpnNode) << "disable-exit-node failed:" << e.what();
    }
    if (m_configPath) {
        try {
            const QStringList arguments{QStringLiteral("--config"), *m_configPath, QStringLiteral("--vpn-if"),
                                        linux_node::interfaceName};
            co_await runHelper(commandTeardown, arguments);
        } catch (const std::exception &e) {
            qCInfo(lcVpnNode) << "teardown-node failed:" << e.what();
        }
    }
    forget();
    m_stopped = true;
}

QCoro::Task<bool> LinuxExitNodeRuntimeService::isRoot() {
    auto runner = m_options.runner;
    const QString program = QStringLiteral("id");
    const QStringList arguments{QStringLiteral("-u")};
    const ProgramOutcome outcome = co_await runner->run(program, arguments);
    co_return outcome.started && outcome.exitCode == 0 && outcome.standardOutput.trimmed() == QStringLiteral("0");
}

QCoro::Task<std::optional<QString>> LinuxExitNodeRuntimeService::findExecutable(QString name) {
    auto runner = m_options.runner;
    const QString program = QStringLiteral("which");
    const QStringList arguments{name};
    const ProgramOutcome outcome = co_await runner->run(program, arguments);
    const QString path = outcome.standardOutput.trimmed();
    if (!outcome.started || outcome.exitCode != 0 || path.isEmpty()) {
        co_return std::nullopt;
    }
    co_return path;
}

QCoro::Task<> LinuxExitNodeRuntimeService::runHelper(QString command, QStringList arguments) {
    auto self = shared_from_this();
    const QString helper = QDir(m_options.helperDirectory).filePath(linux_node::helperFileName);
    if (m_options.helperDirectory.isEmpty() || !QFileInfo(helper).isFile()) {
        throw WireGuardUnavailableException(helperMissing);
    }
    const QStringList helperArguments = QStringList{command} + arguments;
    QString program = helper;
    QStringList programArguments = helperArguments;
    if (!co_await isRoot()) {
        const QString pkexec = QStringLiteral("pkexec");
        const QString sudo = QStringLiteral("sudo");
        std::optional<QString> launcher = co_await findExecutable(pkexec);
        if (!launcher) {
            launcher = co_await findExecutable(sudo);
        }
        if (!launcher) {
            throw WireGuardUnavailableException(noLauncher);
        }
        program = *launcher;
        programArguments = QStringList{helper} + helperArguments;
    }
    qCInfo(lcVpnNode) << "running helper" << command;
    qCDebug(lcHelperTraffic).noquote() << "helper run:" << program << programArguments.join(QLatin1Char(' '));
    auto runner = m_options.runner;
    const ProgramOutcome outcome = co_await runner->run(program, programArguments);
    qCDebug(lcHelperTraffic).noquote() << "helper" << command << "started:" << outcome.started
                                       << "exit:" << outcome.exitCode << "stdout:" << outcome.standardOutput.trimmed()
                                       << "stderr:" << outcome.standardError.trimmed() << outcome.error;
    if (outcome.started && outcome.exitCode == 0) {
        co_return;
    }
    QString message = outcome.standardError.trimmed();
    if (message.isEmpty()) {
        message = outcome.standardOutput.trimmed();
    }
    throw WireGuardUnavailableException(message.isEmpty() ? helperFailed : message);
}

} // namespace tarnvale
