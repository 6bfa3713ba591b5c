#pragma once

#include "core/state/registry.h"
#include "core/storage/key_value_store.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace tarnvale {

// The helper traffic logging switch of the profile. Its state is the stored flag; while it is on,
// the "HelperTraffic" category logs every helper run in detail, from the next run on.
class LoggingSettingsNotifier : public QObject {
    Q_OBJECT
public:
    static inline const QString helperTrafficLogKey = QStringLiteral("helper_traffic_log_enabled");
    static inline const QString helperTrafficRule = QStringLiteral("HelperTraffic.debug=true");

    // Starts with false and loads the stored flag at once (absent or unreadable: false).
    explicit LoggingSettingsNotifier(std::function<std::shared_ptr<KeyValueStore>()> prefs);

    [[nodiscard]] bool state() const { return m_enabled; }
    // Stores the flag, then publishes it. Throws when the store cannot be written; the state
    // and the logging stay as they were.
    void setHelperTrafficLogEnabled(bool enabled);

signals:
    void stateChanged();

private:
    void load();
    void publish(bool enabled);

    std::function<std::shared_ptr<KeyValueStore>()> m_prefs;
    bool m_enabled = false;
};

// One per app, kept for the app's life.
extern const state::Provider<LoggingSettingsNotifier> loggingSettingsProvider;

} // namespace tarnvale
