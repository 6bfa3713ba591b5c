#pragma once

#include "core/state/holder_link.h"
#include "core/state/registry.h"
#include "core/ui/notices.h"
#include "features/firewall/models/firewall_model.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tarnvale {

class FirewallNotifier;

// "Firewall / Port Blocking" of one device: its mode, the presets and its own rules.
class FirewallViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool hasConfig READ hasConfig NOTIFY changed)
    // Nothing loaded and no fetch running: the page shows why, with Retry.
    Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY changed)
    Q_PROPERTY(QString loadError READ loadError NOTIFY changed)
    Q_PROPERTY(QString modeTitle READ modeTitle NOTIFY changed)
    Q_PROPERTY(QString modeSubtitle READ modeSubtitle NOTIFY changed)
    Q_PROPERTY(bool showPresets READ showPresets NOTIFY changed)
    Q_PROPERTY(QVariantList presets READ presets NOTIFY changed)
    Q_PROPERTY(QVariantList rules READ rules NOTIFY changed)
public:
    explicit FirewallViewModel(QObject *parent = nullptr);
    FirewallViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);
    ~FirewallViewModel() override;

    [[nodiscard]] QString deviceId() const { return m_deviceId; }
    void setDeviceId(const QString &id);
    [[nodiscard]] bool loading() const;
    [[nodiscard]] bool saving() const;
    [[nodiscard]] bool hasConfig() const;
    [[nodiscard]] bool loadFailed() const;
    [[nodiscard]] QString loadError() const;
    [[nodiscard]] QString modeTitle() const;
    [[nodiscard]] QString modeSubtitle() const;
    [[nodiscard]] bool showPresets() const;
    // Choices: id, name, description, selected.
    [[nodiscard]] QVariantList presets() const;
    // Rows: id, action, block, line, note.
    [[nodiscard]] QVariantList rules() const;

    static QString modeTitleOf(const DeviceFirewallConfig &config);
    static QString modeSubtitleOf(const DeviceFirewallConfig &config);
    static QString ruleLine(const CustomRule &rule);

    Q_INVOKABLE void retry();
    Q_INVOKABLE void reset();
    Q_INVOKABLE void choosePreset(const QString &presetId);
    Q_INVOKABLE void deleteRule(qint64 ruleId);
    // The add-rule dialog's messages: from and to, empty when a field passes.
    Q_INVOKABLE QVariantMap validateRule(const QString &portFrom, const QString &portTo) const;
    Q_INVOKABLE void addRule(const QString &protocol, const QString &portFrom, const QString &portTo,
                             const QString &direction, const QString &action, const QString &note);

signals:
    void changed();

private:
    [[nodiscard]] std::shared_ptr<FirewallNotifier> holder() const;
    void onStateChanged();

    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    QString m_deviceId;
    QString m_loadError; // why the last fetch left nothing to show
    std::optional<state::Provider<FirewallNotifier>> m_provider;
    std::unique_ptr<state::HolderLink> m_link; // after the provider it refers to
};

} // namespace tarnvale
