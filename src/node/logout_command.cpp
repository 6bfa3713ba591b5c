/*
 * Signs the account out on this machine. As root it first takes the node down; then it logs out
 * through the auth notifier or, without a usable sign-in, clears the stored tokens directly.
 */
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "node/node_command.h"
#include "node/node_program.h"

#include <qcoro/qcorotask.h>

#include <unistd.h>

namespace tarnvale::node {

namespace {

QCoro::Task<int> logout(NodeProgram &program) {
    const bool root = ::geteuid() == 0;
    // The node goes down also when the backend cannot be reached: it must not keep serving.
    if (root) {
        // takeDown() logs the exceptions of its steps instead of raising them, so a failed
        // teardown does not keep the credentials from being removed below.
        co_await program.takeDown();
    }
    if (co_await program.signedIn()) {
        co_await program.registry().read(authProvider)->logout();
    } else {
        // Reached also when the check with the backend failed, so tokens may still be stored here.
        co_await program.registry().read(secureStorageProvider)->clearTokens();
    }
    say(root ? QStringLiteral("Signed out; the node is down and the credentials are removed.")
             : QStringLiteral("Signed out; the credentials are removed (the node interface is left to root)."));
    co_return 0;
}

} // namespace

NodeCommand logoutCommand() {
    return {QStringLiteral("logout"),
            {},
            QStringLiteral("  logout                                 end sessions, take the node down, forget the credentials\n"),
            [](NodeProgram &program, const QCommandLineParser &) { return QCoro::waitFor(logout(program)); }};
}

} // namespace tarnvale::node
