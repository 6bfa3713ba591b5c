/*
 * Presents one device's firewall to a QML page. Setting the device id picks the matching state
 * holder from the registry and follows it; the getters then read the holder afresh on each call,
 * so apart from the load error no policy data is copied here. User actions start detached requests
 * on the holder, and their outcome comes back as a state change that emits changed. Without a
 * registry or a device id the getters fall back to empty values and the page appears to be
 * loading.
 */
#include "features/firewall/screens/firewall_view_model.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "features/firewall/providers/firewall_provider.h"

#include <QVariantMap>

namespace tarnvale {

FirewallViewModel::FirewallViewModel(QObject *parent) : QObject(parent) {
    if (AppScope *scope = AppScope::current()) {
        m_registry = &scope->registry();
        m_notices = scope->notices();
    } else {
        // With no registry, setDeviceId returns at once and holder() stays null, so the actions do
        // nothing.
        qCWarning(lcFirewall) << "firewall screen created without an app scope";
    }
}

FirewallViewModel::FirewallViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : QObject(parent), m_registry(&registry), m_notices(notices) {}

FirewallViewModel::~FirewallViewModel() = default;

void FirewallViewModel::setDeviceId(const QString &id) {
    // Setting the same id again keeps the current link. An empty id on a fresh object equals the
    // initial value and is ignored as well.
    if (id == m_deviceId || !m_registry) {
        return;
    }
    // The link refers to the provider, so it has to go before m_provider is replaced.
    m_link.reset();
    m_deviceId = id;
    m_provider = firewallProvider(id);
    try {
        m_link = state::HolderLink::follow(*m_registry, *m_provider, this, [this] { onStateChanged(); });
    } catch (const std::exception &e) {
        qCWarning(lcFirewall) << "firewall state unavailable:" << e.what();
    }
    // The kept message belongs to the previous device.
    m_loadError.clear();
    // The holder outlives the page: one whose fetch failed earlier would stay empty for good.
    if (const auto current = holder(); current && !current->state().isLoading && !current->state().config) {
        // A newly made holder already counts as loading and does not get here, so its first fetch
        // is not doubled.
        retry();
    }
    // A holder that existed before may already have data or an unreported error, for which no new
    // signal would come.
    onStateChanged();
}

void FirewallViewModel::retry() {
    if (const auto current = holder()) {
        runDetached(current->fetch(), lcFirewall(), "loading a firewall");
    }
}

// A failed reload with an earlier configuration still at hand does not count: the page keeps
// showing that policy and the failure appears as a notice only.
bool FirewallViewModel::loadFailed() const {
    const auto current = holder();
    return current && !current->state().isLoading && !current->state().config;
}

QString FirewallViewModel::loadError() const {
    return m_loadError.isEmpty() ? QStringLiteral("The firewall could not be loaded.") : m_loadError;
}

// Null before a device is set or once the registry is gone, so callers check it. The shared
// pointer keeps the notifier alive for the length of the call that uses it.
std::shared_ptr<FirewallNotifier> FirewallViewModel::holder() const {
    return m_registry && m_provider ? m_registry->read(*m_provider) : nullptr;
}

// Each failure is shown once, then forgotten.
void FirewallViewModel::onStateChanged() {
    const auto current = holder();
    if (current && current->state().config) {
        m_loadError.clear();
    }
    if (current && current->state().errorMessage) {
        // Copied first, since clearError resets the optional that holds the text. Without a
        // configuration it is also kept in m_loadError, so the page can still give the reason
        // after the state has forgotten it.
        const QString message = *current->state().errorMessage;
        if (!current->state().config) {
            m_loadError = message;
        }
        current->clearError();
        if (m_notices) {
            m_notices->show(message, true);
        }
    }
    emit changed();
}

bool FirewallViewModel::loading() const {
    const auto current = holder();
    // No holder counts as loading, so the page shows progress instead of a failure with nothing to
    // retry.
    return !current || current->state().isLoading;
}

bool FirewallViewModel::saving() const {
    const auto current = holder();
    return current && current->state().isSaving;
}

bool FirewallViewModel::hasConfig() const {
    const auto current = holder();
    return current && current->state().config;
}

QString FirewallViewModel::modeTitleOf(const DeviceFirewallConfig &config) {
    return config.mode == QLatin1String("custom") ? QStringLiteral("Custom Rules Mode") : QStringLiteral("Preset Mode");
}

// Preset mode without an id reads "Using preset: unrestricted"; custom mode with two rules reads
// "2 custom rule(s)".
QString FirewallViewModel::modeSubtitleOf(const DeviceFirewallConfig &config) {
    if (config.mode == QLatin1String("preset")) {
        return QStringLiteral("Using preset: ") + config.presetId.value_or(QStringLiteral("unrestricted"));
    }
    return QStringLiteral("%1 custom rule(s)").arg(config.customRules.size());
}

QString FirewallViewModel::ruleLine(const CustomRule &rule) {
    // A tcp rule for 8000 to 8100 inbound becomes "TCP  port 8000–8100  inbound". Passing the
    // three values in one arg call keeps a percent sign in one of them from being taken for a
    // placeholder.
    return QStringLiteral("%1  port %2  %3").arg(rule.protocol.toUpper(), rule.portLabel(), rule.direction);
}

QString FirewallViewModel::modeTitle() const {
    const auto current = holder();
    return current && current->state().config ? modeTitleOf(*current->state().config) : QString();
}

QString FirewallViewModel::modeSubtitle() const {
    const auto current = holder();
    return current && current->state().config ? modeSubtitleOf(*current->state().config) : QString();
}

bool FirewallViewModel::showPresets() const {
    const auto current = holder();
    if (!current || !current->state().config) {
        return false;
    }
    const QString &mode = current->state().config->mode;
    // Custom mode offers the presets too, so the user can switch back to one; for another mode the
    // list stays hidden.
    return mode == QLatin1String("preset") || mode == QLatin1String("custom");
}

QVariantList FirewallViewModel::presets() const {
    QVariantList choices;
    const auto current = holder();
    if (!current) {
        return choices;
    }
    const FirewallState &state = current->state();
    // A preset id may still be present in custom mode; no choice is marked as selected then. In
    // preset mode without an id none matches either.
    const bool presetMode = state.config && state.config->mode == QLatin1String("preset");
    for (const FirewallPreset &preset : state.presets) {
        choices.append(QVariantMap{{QStringLiteral("id"), preset.id},
                                   {QStringLiteral("name"), preset.displayName},
                                   {QStringLiteral("description"), preset.description},
                                   {QStringLiteral("selected"), presetMode && state.config->presetId == preset.id}});
    }
    return choices;
}

QVariantList FirewallViewModel::rules() const {
    QVariantList rows;
    const auto current = holder();
    if (!current || !current->state().config) {
        return rows;
    }
    // The action goes out in capitals for display, while "block" is worked out from the raw value,
    // so the page need not compare the displayed text.
    for (const CustomRule &rule : current->state().config->customRules) {
        rows.append(QVariantMap{{QStringLiteral("id"), rule.id},
                                {QStringLiteral("action"), rule.action.toUpper()},
                                {QStringLiteral("block"), rule.action == QLatin1String("block")},
                                {QStringLiteral("line"), ruleLine(rule)},
                                {QStringLiteral("note"), rule.note.value_or(QString())}});
    }
    return rows;
}

void FirewallViewModel::reset() {
    if (const auto current = holder()) {
        // The holder loads the configuration again after clearing, so the page shows what the
        // backend then returns.
        runDetached(current->clearFirewall(), lcFirewall(), "resetting a firewall");
    }
}

void FirewallViewModel::choosePreset(const QString &presetId) {
    if (const auto current = holder()) {
        // The choice is not marked here: "selected" moves once the backend's answer has changed
        // the state, so a refused preset leaves the old one marked.
        runDetached(current->setPreset(presetId), lcFirewall(), "applying a firewall preset");
    }
}

void FirewallViewModel::deleteRule(qint64 ruleId) {
    if (const auto current = holder()) {
        runDetached(current->deleteRule(ruleId), lcFirewall(), "deleting a firewall rule");
    }
}

// From "443" and to "80" give an empty "from" and "≥ port from" for "to".
QVariantMap FirewallViewModel::validateRule(const QString &portFrom, const QString &portTo) const {
    return {{QStringLiteral("from"), firewall::portFromError(portFrom).value_or(QString())},
            {QStringLiteral("to"), firewall::portToError(portFrom, portTo).value_or(QString())}};
}

void FirewallViewModel::addRule(const QString &protocol, const QString &portFrom, const QString &portTo,
                                const QString &direction, const QString &action, const QString &note) {
    // Checked again here, so input that fails sends nothing even if the dialog did not ask first.
    // It also means the conversions below cannot fail, as they trim and parse the text just as the
    // check does.
    const QVariantMap problems = validateRule(portFrom, portTo);
    const auto current = holder();
    if (!current || !problems.value(QStringLiteral("from")).toString().isEmpty() ||
        !problems.value(QStringLiteral("to")).toString().isEmpty()) {
        return;
    }
    AddRuleRequest request;
    request.protocol = protocol;
    request.portFrom = portFrom.trimmed().toLongLong();
    request.portTo = portTo.trimmed().toLongLong();
    request.direction = direction;
    request.action = action;
    request.note = note.trimmed();
    runDetached(current->addRule(request), lcFirewall(), "adding a firewall rule");
}

} // namespace tarnvale
