#pragma once

#include "core/state/loadable.h"
#include "core/state/registry.h"
#include "features/billing/models/customer_plan.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <optional>
#include <variant>

namespace tarnvale {

// An action holder's state: idle (data), running (loading) or failed (error with the failure's
// text form).
using BillingActionState = Loadable<std::monostate>;

// The plans the account could be on, in the backend's order. Fetched while a screen watches.
extern const state::AsyncProvider<QList<CustomerPlan>> billingPlansProvider;

// Common part of the two action holders: one request at a time, then the entries it changed
// are marked stale. Reads the API client at the moment of use.
class BillingRequestHolder : public QObject {
    Q_OBJECT
public:
    explicit BillingRequestHolder(state::Registry &registry);
    [[nodiscard]] const BillingActionState &state() const { return m_state; }
    [[nodiscard]] bool isRunning() const { return m_state.isLoading(); }

signals:
    void stateChanged();

protected:
    // Never raises: every failure ends in the failed state.
    QCoro::Task<> send(QString path, std::optional<json::OrderedJson> body, bool reloadPlans);

private:
    void setState(BillingActionState state);
    QPointer<state::Registry> m_registry;
    BillingActionState m_state = BillingActionState::data({});
};

class BillingActionNotifier : public BillingRequestHolder {
    Q_OBJECT
public:
    using BillingRequestHolder::BillingRequestHolder;
    QCoro::Task<> enableAutoRenew();
    QCoro::Task<> cancelAutoRenew();
    // Upgrades wait for payment; downgrades take effect when the period ends.
    QCoro::Task<> requestPlanChange(QString planId);
};

class CouponApplyNotifier : public BillingRequestHolder {
    Q_OBJECT
public:
    using BillingRequestHolder::BillingRequestHolder;
    // Sends the trimmed code; a blank one does nothing at all.
    QCoro::Task<> apply(QString code);
};

extern const state::Provider<BillingActionNotifier> billingActionProvider;
extern const state::Provider<CouponApplyNotifier> couponApplyProvider;

} // namespace tarnvale
