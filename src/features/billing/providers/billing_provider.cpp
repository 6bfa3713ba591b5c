/*
 * Fetches the plan list and sends billing changes to the backend. The actions go through send():
 * loading state, POST, then either the error state or invalidated providers followed by the idle
 * state. The action methods only choose the path, the body and whether the plans are reloaded too.
 * Callers learn the outcome from the holder's state, not from the returned task.
 */
#include "features/billing/providers/billing_provider.h"

#include "core/api/api_client_provider.h"
#include "core/api/text_form_failure.h"
#include "core/logging/categories.h"
#include "core/state/account_session.h"
#include "features/billing/providers/billing_status_provider.h"

namespace tarnvale {

const state::AsyncProvider<QList<CustomerPlan>> billingPlansProvider(
    "billingPlansProvider",
    [](state::Ref &ref) -> QCoro::Task<QList<CustomerPlan>> {
        // The value is not used; watching ties the plans to the account session.
        ref.watch(accountSessionProvider);
        // The lambda captures nothing and takes the client as a parameter, so the coroutine frame
        // owns the shared_ptr across the await.
        return keepTextForm([](std::shared_ptr<ApiClient> api) -> QCoro::Task<QList<CustomerPlan>> {
            co_return json::recordArray<CustomerPlan>(co_await api->get(QStringLiteral("/billing/plans")), "plans");
        }(ref.watch(apiClientProvider)));
    },
    true);

const state::Provider<BillingActionNotifier> billingActionProvider(
    "billingActionProvider",
    [](state::Ref &ref) {
        ref.watch(accountSessionProvider);
        return std::make_shared<BillingActionNotifier>(ref.registry());
    },
    true);

const state::Provider<CouponApplyNotifier> couponApplyProvider(
    "couponApplyProvider",
    [](state::Ref &ref) {
        ref.watch(accountSessionProvider);
        return std::make_shared<CouponApplyNotifier>(ref.registry());
    },
    true);

BillingRequestHolder::BillingRequestHolder(state::Registry &registry) : m_registry(&registry) {}

void BillingRequestHolder::setState(BillingActionState state) {
    // Two equal failures in a row are still signalled, because the loading state lies between
    // them.
    if (!(state == m_state)) {
        m_state = std::move(state);
        emit stateChanged();
    }
}

QCoro::Task<> BillingRequestHolder::send(QString path, std::optional<json::OrderedJson> body, bool reloadPlans) {
    // The holder may be destroyed while the request is suspended; this pointer then turns null,
    // and no member may be touched.
    QPointer self(this);
    setState(BillingActionState::loading());
    std::optional<QString> failure;
    try {
        if (!m_registry) {
            // Caught just below, so a missing registry ends in the error state like a failed
            // request.
            throw std::runtime_error("the app is closing");
        }
        const std::shared_ptr<ApiClient> api = m_registry->read(apiClientProvider);
        co_await api->post(path, std::move(body)); // the answer is not read
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
        qCInfo(lcBilling) << path << "failed:" << *failure;
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        setState(BillingActionState::error(*failure));
        co_return;
    }
    if (m_registry) {
        // Watched entries fetch again at once and keep showing the old values meanwhile.
        m_registry->invalidate(billingStatusProvider);
        if (reloadPlans) {
            m_registry->invalidate(billingPlansProvider);
        }
    }
    // Set last, so listeners that react to the idle state find the providers already invalidated.
    setState(BillingActionState::data({}));
}

QCoro::Task<> BillingActionNotifier::enableAutoRenew() {
    return send(QStringLiteral("/billing/auto-renew/enable"), std::nullopt, false);
}

QCoro::Task<> BillingActionNotifier::cancelAutoRenew() {
    return send(QStringLiteral("/billing/auto-renew/cancel"), std::nullopt, false);
}

QCoro::Task<> BillingActionNotifier::requestPlanChange(QString planId) {
    // The plans are reloaded after this one, since their current mark and change kind depend on
    // the account's plan.
    json::OrderedJson body = {{"plan_tier", planId.toStdString()}};
    return send(QStringLiteral("/billing/plan"), std::move(body), true);
}

QCoro::Task<> CouponApplyNotifier::apply(QString code) {
    const QString trimmed = code.trimmed();
    if (trimmed.isEmpty()) {
        // This method is no coroutine itself, so a blank code needs a finished task to return; the
        // state stays as it was.
        return []() -> QCoro::Task<> { co_return; }();
    }
    json::OrderedJson body = {{"code", trimmed.toStdString()}};
    return send(QStringLiteral("/billing/coupon"), std::move(body), false);
}

} // namespace tarnvale
