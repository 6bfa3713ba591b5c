/*
 * Declares the object a QML billing page binds to: read-only properties for display and invokable
 * methods for the user's actions. The properties share one change signal, and their values come
 * from the last billing and plans entries read or, for the two running flags, from the holders.
 * The registry has to be attached for data to appear; without it the getters give their loading or
 * empty answers.
 */
#pragma once

#include "core/state/holder_link.h"
#include "core/state/loadable.h"
#include "core/state/registry.h"
#include "core/ui/notices.h"
#include "features/billing/models/billing_status.h"
#include "features/billing/models/customer_plan.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

namespace tarnvale {

// "Billing": the subscription, the plans, auto-renew, data use and the coupon.
class BillingViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString planName READ planName NOTIFY changed)
    Q_PROPERTY(QString priceLine READ priceLine NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QString renewsLine READ renewsLine NOTIFY changed)
    Q_PROPERTY(QString autoRenewLine READ autoRenewLine NOTIFY changed)
    Q_PROPERTY(QString upgradeLine READ upgradeLine NOTIFY changed)
    Q_PROPERTY(QString downgradeLine READ downgradeLine NOTIFY changed)
    Q_PROPERTY(QString warningLine READ warningLine NOTIFY changed)
    Q_PROPERTY(bool autoRenewOn READ autoRenewOn NOTIFY changed)
    Q_PROPERTY(QString autoRenewDetail READ autoRenewDetail NOTIFY changed)
    Q_PROPERTY(double usageFraction READ usageFraction NOTIFY changed)
    Q_PROPERTY(QString usageText READ usageText NOTIFY changed)
    Q_PROPERTY(QString couponLabel READ couponLabel NOTIFY changed)
    Q_PROPERTY(QString plansStatus READ plansStatus NOTIFY changed)
    Q_PROPERTY(QString plansError READ plansError NOTIFY changed)
    Q_PROPERTY(QVariantList plans READ plans NOTIFY changed)
    Q_PROPERTY(bool actionRunning READ actionRunning NOTIFY changed)
    Q_PROPERTY(bool couponRunning READ couponRunning NOTIFY changed)
public:
    explicit BillingViewModel(QObject *parent = nullptr);
    // Takes the registry and notices directly, so no current AppScope is needed. Neither is owned,
    // and notices may be null.
    BillingViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);
    ~BillingViewModel() override;

    // "loading", "error" or "loaded" (also while a reload runs behind the shown values).
    [[nodiscard]] QString status() const;
    // Filled exactly when status() is "error", and empty otherwise.
    [[nodiscard]] QString errorText() const;
    [[nodiscard]] QString planName() const;
    [[nodiscard]] QString priceLine() const;
    [[nodiscard]] QString statusLine() const;
    [[nodiscard]] QString renewsLine() const;
    [[nodiscard]] QString autoRenewLine() const;
    [[nodiscard]] QString upgradeLine() const;
    [[nodiscard]] QString downgradeLine() const;
    [[nodiscard]] QString warningLine() const;
    [[nodiscard]] bool autoRenewOn() const;
    [[nodiscard]] QString autoRenewDetail() const;
    // Gives 0.0 while there is no billing value.
    [[nodiscard]] double usageFraction() const;
    [[nodiscard]] QString usageText() const;
    [[nodiscard]] QString couponLabel() const;
    [[nodiscard]] QString plansStatus() const;
    [[nodiscard]] QString plansError() const;
    // One map per plan: id, name, subtitle, current, buttonLabel, upgrade (which confirmation).
    [[nodiscard]] QVariantList plans() const;
    [[nodiscard]] bool actionRunning() const;
    [[nodiscard]] bool couponRunning() const;

    // Static, since a row depends on the plan alone.
    static QVariantMap planRow(const CustomerPlan &plan);

    Q_INVOKABLE void enableAutoRenew();
    Q_INVOKABLE void cancelAutoRenew();
    Q_INVOKABLE void changePlan(const QString &planId);
    Q_INVOKABLE void applyCoupon(const QString &code);

signals:
    // Every property names this signal, so one emission makes all bound values be read again.
    void changed();

private:
    void attach(state::Registry *registry, Notices *notices);
    void refresh();
    // A holder that newly failed says so once in a notice.
    void onActionState(bool coupon);
    // Null without a loaded value; callers have to check before reading a field.
    [[nodiscard]] const BillingStatus *billing() const;

    // A QPointer turns null when its object is destroyed, which is why the methods test it before
    // each use.
    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    // The callbacks capture this object, so the subscriptions must not outlive it; as members they
    // are destroyed with it.
    std::vector<state::Subscription> m_subscriptions;
    std::unique_ptr<state::HolderLink> m_actionLink;
    std::unique_ptr<state::HolderLink> m_couponLink;
    // None means never read. That and an entry with neither value nor error both show as
    // "loading".
    std::optional<Loadable<BillingStatus>> m_status;
    std::optional<Loadable<QList<CustomerPlan>>> m_plans;
    // The last error seen per holder, kept only to tell a new failure from a repeated one.
    std::optional<QString> m_actionError;
    std::optional<QString> m_couponError;
};

} // namespace tarnvale
