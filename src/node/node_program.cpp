/*
 * Gives the commands their shared ground: a registry configured for the node, the sign-in check,
 * texts for its failures, and the teardown. signInProblem() and authError() read the auth state as
 * the last attempt left it, so they belong after that attempt.
 */
#include "node/node_program.h"

#include "core/logging/categories.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/vpn/providers/connection_notifier.h"

#include <iostream>

namespace tarnvale::node {

// std::endl flushes, so a reader on a pipe sees the line at once.
void say(const QString &text) { std::cout << text.toStdString() << std::endl; }
void complain(const QString &text) { std::cerr << "tarnvale-node: " << text.toStdString() << std::endl; }

NodeProgram::NodeProgram(const NodeSettings &settings) { configureRegistry(m_registry, settings); }

QString NodeProgram::signInProblem() {
    if (const auto *error = std::get_if<AuthStateError>(&m_registry.read(authProvider)->state())) {
        return QStringLiteral("The sign-in could not be checked with the backend: %1").arg(error->message);
    }
    return QStringLiteral("Not signed in. Run \"tarnvale-node login\" first.");
}

QString NodeProgram::authError() {
    if (const auto *error = std::get_if<AuthStateError>(&m_registry.read(authProvider)->state())) {
        return error->message;
    }
    return QStringLiteral("the backend did not accept the sign-in");
}

QCoro::Task<bool> NodeProgram::signedIn() {
    auto auth = m_registry.read(authProvider);
    // Asks for a check only when the notifier is not already authenticated; the answer is then
    // read again from its state.
    if (!auth->isAuthenticated()) {
        co_await auth->checkAuth();
    }
    co_return auth->isAuthenticated();
}

QCoro::Task<> NodeProgram::takeDown() {
    auto connection = m_registry.read(connectionProvider);
    try {
        // A connection can be wanted while the status still says disconnected, so either sign is
        // enough to disconnect.
        if (connection->desiredConnection() || connection->state().status != VpnConnectionStatus::disconnected) {
            co_await connection->disconnect();
        }
        // A connect the disconnect superseded ends its session before the program does.
        co_await connection->waitForAttempts(ConnectionNotifier::attemptsSettleLimit);
    } catch (const std::exception &e) {
        // Logged and not raised again, so that the node is still stopped below.
        qCWarning(lcVpn) << "ending the session failed:" << e.what();
    }
    try {
        co_await m_registry.read(exitNodeRuntimeControllerProvider)->stop();
    } catch (const std::exception &e) {
        qCWarning(lcVpnNode) << "taking the node down failed:" << e.what();
    }
}

} // namespace tarnvale::node
