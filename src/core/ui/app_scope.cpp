/*
 * Tracks the most recently constructed scope through a QPointer, which becomes null by itself when
 * that scope is destroyed.
 */
#include "core/ui/app_scope.h"

namespace tarnvale {

namespace {
QPointer<AppScope> currentScope;
}

AppScope::AppScope(state::Registry &registry, QObject *parent)
    : QObject(parent), m_registry(&registry), m_notices(new Notices(this)) {
    currentScope = this;
}

AppScope::~AppScope() = default;

AppScope *AppScope::current() { return currentScope.data(); }

} // namespace tarnvale
