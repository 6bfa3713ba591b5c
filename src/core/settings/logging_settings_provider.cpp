#include "core/settings/logging_settings_provider.h"

#include "core/logging/categories.h"
#include "core/storage/secure_storage_provider.h"

#include <QLoggingCategory>

namespace tarnvale {

const state::Provider<LoggingSettingsNotifier> loggingSettingsProvider("loggingSettingsProvider", [](state::Ref &ref) {
    std::shared_ptr<SecureStorage> storage = ref.watch(secureStorageProvider);
    return std::make_shared<LoggingSettingsNotifier>([storage] { return storage->prefs(); });
});

namespace {
// The app sets no other filter rules of its own, so the rule set is just this switch. Off
// removes the rule, which leaves the category to its default (no debug lines) or to the
// developer's QT_LOGGING_RULES.
void applyHelperTrafficRule(bool enabled) {
    QLoggingCategory::setFilterRules(enabled ? LoggingSettingsNotifier::helperTrafficRule : QString());
}
} // namespace

LoggingSettingsNotifier::LoggingSettingsNotifier(std::function<std::shared_ptr<KeyValueStore>()> prefs)
    : m_prefs(std::move(prefs)) {
    applyHelperTrafficRule(false);
    load();
}

void LoggingSettingsNotifier::load() {
    bool stored = false;
    try {
        stored = m_prefs()->getBool(helperTrafficLogKey).value_or(false);
    } catch (const std::exception &e) {
        qCWarning(lcStorage) << "logging settings could not be loaded:" << e.what();
    }
    publish(stored);
}

void LoggingSettingsNotifier::setHelperTrafficLogEnabled(bool enabled) {
    m_prefs()->setBool(helperTrafficLogKey, enabled);
    publish(enabled);
}

void LoggingSettingsNotifier::publish(bool enabled) {
    applyHelperTrafficRule(enabled);
    if (enabled != m_enabled) {
        m_enabled = enabled;
        emit stateChanged();
    }
}

} // namespace tarnvale
