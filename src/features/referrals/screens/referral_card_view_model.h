#pragma once

#include "core/state/loadable.h"
#include "core/state/registry.h"
#include "core/ui/notices.h"
#include "features/referrals/models/referral_summary.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tarnvale {

// The referral card of the profile. It watches the summary only while `active` (the profile is
// on screen), so every visit fetches it anew.
class ReferralCardViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString code READ code NOTIFY changed)
    Q_PROPERTY(QString rewardLine READ rewardLine NOTIFY changed)
    Q_PROPERTY(QString signupsText READ signupsText NOTIFY changed)
    Q_PROPERTY(QString pendingText READ pendingText NOTIFY changed)
public:
    explicit ReferralCardViewModel(QObject *parent = nullptr);
    ReferralCardViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);

    [[nodiscard]] bool active() const { return m_wanted; }
    void setActive(bool active);

    // "loading", "error" or "loaded".
    [[nodiscard]] QString status() const;
    [[nodiscard]] QString errorText() const;
    [[nodiscard]] QString code() const;
    [[nodiscard]] QString rewardLine() const;
    [[nodiscard]] QString signupsText() const;
    [[nodiscard]] QString pendingText() const;

    static QString rewardLineOf(const ReferralSummary &summary);

    // Puts the code on the clipboard and says so (also for an empty code).
    Q_INVOKABLE void copyCode();

signals:
    void changed();
    void activeChanged();

private:
    void update();
    void applyActive();
    [[nodiscard]] std::optional<ReferralSummary> summary() const;

    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    state::Subscription m_subscription;
    bool m_wanted = false;
    bool m_subscribed = false;
    bool m_visitPending = false;
    std::optional<Loadable<ReferralSummary>> m_last;
};

} // namespace tarnvale
