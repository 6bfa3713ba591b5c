#pragma once

#include "core/process/helper_launcher.h"
#include "core/process/program_runner.h"
#include "core/storage/app_paths.h"
#include "core/storage/private_file.h"
#include "features/devices/services/exit_node_runtime_service.h"

#include <functional>
#include <memory>
#include <optional>

namespace tarnvale {

namespace linux_node {
inline const QString interfaceName = QStringLiteral("TarnvaleNode");
inline const QString meshRange = QStringLiteral("100.64.0.0/10");
} // namespace linux_node

// The node's wg-quick configuration. Raises WireGuardUnavailableException when a value from
// the backend would break out of its line.
QString buildNodeConfig(const NodeWGInterface &interface, const QList<DeviceWGPeer> &peers, const QString &privateKey);

// The range exit clients use: none without exit peers, one exit peer's first address, or the
// whole mesh range.
std::optional<QString> resolveExitClientCidr(const QList<DeviceWGPeer> &peers);

// Runs the node through the privileged helper (directly as root, else through pkexec or sudo)
// and remembers what it applied, so that an unchanged sync runs no helper at all.
class LinuxExitNodeRuntimeService : public ExitNodeRuntimeService,
                                    public std::enable_shared_from_this<LinuxExitNodeRuntimeService> {
public:
    struct Options {
        std::shared_ptr<ProgramRunner> runner;
        QString helperDirectory; // the directory of the app's own executable
        QString dataDirectory;   // AppPaths::dataDirectory
        std::function<std::optional<QString>()> detectPhysicalIP;
        // Whether the node interface exists now (no root needed to tell); unset counts as yes.
        std::function<bool()> nodeInterfacePresent;
    };
    static Options defaults(const AppPaths &paths);

    explicit LinuxExitNodeRuntimeService(Options options);

    QCoro::Task<> sync(DeviceSessionConfigResponse config, LocalDeviceIdentity identity,
                       bool preferLocalExitBreakout) override;
    QCoro::Task<> stop() override;
    // Runs the helper with `command` and `arguments`; raises WireGuardUnavailableException with
    // the helper's own error text when it fails.
    QCoro::Task<> runHelper(QString command, QStringList arguments);

    [[nodiscard]] QString configFilePath() const;

private:
    void forget();

    Options m_options;
    HelperLauncher m_launcher;
    std::optional<QString> m_lastText;   // the text the helper last brought up
    std::optional<QString> m_configPath; // the file written by a sync
    // What the last sync wrote there and the file's stamp after it: an unchanged config on an
    // untouched file is not written again (every 3 seconds, with an fsync each time).
    std::optional<std::pair<QString, FileStamp>> m_written;
    bool m_exitOn = false;
    QString m_exitRange;
    bool m_exitBreakout = false;
    bool m_exitSettled = false; // a sync has put exit service in a known state
    bool m_stopped = false;     // stopped, and nothing applied since
};

} // namespace tarnvale
