#pragma once

#include "core/state/registry.h"
#include "node/node_setup.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace tarnvale::node {

// A result on standard output; a failure on standard error, with the program's name.
void say(const QString &text);
void complain(const QString &text);

// What every command works with: one registry scope on the node's own storage and backend.
class NodeProgram {
public:
    explicit NodeProgram(const NodeSettings &settings);

    [[nodiscard]] state::Registry &registry() { return m_registry; }

    // Whether a user is signed in, checking the stored sign-in with the backend when needed.
    QCoro::Task<bool> signedIn();
    // Why the stored sign-in could not be used: none stored, or the backend could not be asked.
    QString signInProblem();
    // The backend's reason for refusing a sign-in.
    QString authError();
    // Ends the session and takes the node down; each step runs even when one before failed.
    QCoro::Task<> takeDown();

private:
    state::Registry m_registry;
};

} // namespace tarnvale::node
