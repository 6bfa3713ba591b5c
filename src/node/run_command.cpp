#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/process/quit_signals.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/vpn/providers/heartbeat_loop.h"
#include "node/auto_connect_keeper.h"
#include "node/node_command.h"
#include "node/node_commands.h"
#include "node/node_program.h"

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include <unistd.h>

namespace tarnvale::node {

namespace {

// Serving as the account's node: the heartbeat and node loop, auto-connect, and a stop on a
// quit signal, a sign-out or a revocation.
class NodeRun {
public:
    explicit NodeRun(NodeProgram &program) : m_program(program) {}

    // Starts the node loop; the event loop then runs until a quit signal or a sign-out.
    QCoro::Task<int> start();
    // A quit that came while the loop was being started has ended it already: its exit code.
    [[nodiscard]] std::optional<int> finishedWith() const { return m_finished ? std::optional(m_exitCode) : std::nullopt; }

private:
    QCoro::Task<> stopEverything();
    QCoro::Task<> finish(int code);

    NodeProgram &m_program;
    std::unique_ptr<HeartbeatLoop> m_heartbeat;
    std::unique_ptr<AutoConnectKeeper> m_autoConnect;
    std::unique_ptr<QuitSignals> m_quitSignals;
    QMetaObject::Connection m_authWatch;
    QMetaObject::Connection m_revokedWatch;
    bool m_finishing = false;
    bool m_finished = false;
    int m_exitCode = 0;
};

QCoro::Task<> NodeRun::stopEverything() {
    if (m_autoConnect) {
        m_autoConnect->stop();
    }
    m_heartbeat.reset();
    co_await m_program.takeDown();
}

QCoro::Task<> NodeRun::finish(int code) {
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

QCoro::Task<int> NodeRun::start() {
    if (::geteuid() != 0) {
        complain(QStringLiteral("\"run\" needs root: it brings up WireGuard interfaces and firewall rules through the helper."));
        co_return exitFailed;
    }
    state::Registry &registry = m_program.registry();
    m_quitSignals = std::make_unique<QuitSignals>();
    QObject::connect(m_quitSignals.get(), &QuitSignals::quitRequested, [this] { runDetached(finish(0), lcVpnNode(), "stopping"); });
    // The loop follows the sign-in from here on: the check below starts it.
    m_heartbeat = std::make_unique<HeartbeatLoop>(registry);
    if (!co_await m_program.signedIn()) {
        // When the backend cannot be reached yet (early at boot) the service starts again.
        complain(m_program.signInProblem());
        co_return std::holds_alternative<AuthStateError>(registry.read(authProvider)->state()) ? exitFailed : exitNotReady;
    }
    const std::optional<QString> deviceId = co_await registry.read(secureStorageProvider)->getLocalDeviceId();
    if (!deviceId) {
        complain(QStringLiteral("This machine is not registered. Run \"tarnvale-node register\" first."));
        co_return exitNotReady;
    }
    if (m_finishing) {
        co_return -1; // a signal came meanwhile: its stop ends the program
    }
    auto auth = registry.read(authProvider);
    m_authWatch = QObject::connect(auth.get(), &AuthNotifier::stateChanged, [this, raw = auth.get()] {
        if (!raw->isAuthenticated() && !std::holds_alternative<AuthStateLoading>(raw->state())) {
            complain(QStringLiteral("Signed out by the backend; the node stops. Run \"tarnvale-node login\" again."));
            runDetached(finish(exitNotReady), lcVpnNode(), "stopping");
        }
    });
    // Revoked from another device: this machine may not serve, and only a person can register it
    // again, so the service stays down.
    auto controller = registry.read(exitNodeRuntimeControllerProvider);
    m_revokedWatch = QObject::connect(controller.get(), &ExitNodeRuntimeController::localDeviceRevokedChanged, [this, raw = controller.get()] {
        if (raw->localDeviceRevoked()) {
            complain(QStringLiteral("This device was revoked from another device; the node stops. Run \"tarnvale-node register\" "
                                    "to register this machine again."));
            runDetached(finish(exitNotReady), lcVpnNode(), "stopping");
        }
    });
    m_autoConnect = std::make_unique<AutoConnectKeeper>(registry, *deviceId);
    m_autoConnect->start();
    qCInfo(lcVpnNode) << "serving as device" << *deviceId;
    co_return -1;
}

int serve(NodeProgram &program) {
    NodeRun run(program);
    const int started = QCoro::waitFor(run.start());
    if (started >= 0) {
        return started;
    }
    if (const std::optional<int> code = run.finishedWith()) {
        return *code;
    }
    return QCoreApplication::exec();
}

} // namespace

NodeCommand runCommand() {
    return {QStringLiteral("run"),
            {},
            QStringLiteral("  run                                    serve as the account's node until stopped (root)\n"),
            [](NodeProgram &program, const QCommandLineParser &) { return serve(program); }};
}

} // namespace tarnvale::node
