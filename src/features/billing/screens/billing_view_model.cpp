/*
 * Turns two watched providers and two action holders into the strings, flags and rows a QML
 * billing page binds to. A change of billing or plans runs refresh(), which stores both entries in
 * m_status and m_plans, and the billing and plan getters format from those. A change of a holder
 * runs onActionState(), which compares its error with the last one seen before raising a notice.
 * User actions go the other way: they start a coroutine on a holder and learn its outcome through
 * onActionState().
 */
#include "features/billing/screens/billing_view_model.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "features/billing/models/billing_texts.h"
#include "features/billing/providers/billing_provider.h"
#include "features/billing/providers/billing_status_provider.h"

#include <QVariantMap>

namespace tarnvale {

using namespace billing_texts;

BillingViewModel::BillingViewModel(QObject *parent) : QObject(parent) {
    if (AppScope *scope = AppScope::current()) {
        attach(&scope->registry(), scope->notices());
    } else {
        // m_registry stays null on this path, so status() and plansStatus() keep answering
        // "loading" and the actions do nothing.
        qCWarning(lcBilling) << "billing screen created without an app scope";
    }
}

BillingViewModel::BillingViewModel(state::Registry &registry, Notices *notices, QObject *parent) : QObject(parent) {
    attach(&registry, notices);
}

BillingViewModel::~BillingViewModel() = default;

void BillingViewModel::attach(state::Registry *registry, Notices *notices) {
    m_registry = registry;
    m_notices = notices;
    // An exception skips the registrations after the one that threw but keeps those already made.
    // It is logged and not passed on, so the view model is still constructed.
    try {
        // Watching keeps the entries (and the holders) alive while the screen is open.
        m_subscriptions.push_back(registry->listen(billingStatusProvider, [this] { refresh(); }));
        m_subscriptions.push_back(registry->listen(billingPlansProvider, [this] { refresh(); }));
        m_actionLink = state::HolderLink::follow(*registry, billingActionProvider, this, [this] { onActionState(false); });
        m_couponLink = state::HolderLink::follow(*registry, couponApplyProvider, this, [this] { onActionState(true); });
    } catch (const std::exception &e) {
        qCWarning(lcBilling) << "billing state unavailable:" << e.what();
    }
    // The first values are read here, without waiting for a listener to report a change.
    refresh();
}

void BillingViewModel::refresh() {
    if (m_registry) {
        m_status = m_registry->read(billingStatusProvider);
        m_plans = m_registry->read(billingPlansProvider);
    }
    emit changed();
}

void BillingViewModel::onActionState(bool coupon) {
    if (!m_registry) {
        return;
    }
    // The flag chosen in attach() picks both the holder to read and the remembered error to
    // compare with, so the two holders never silence each other's notices.
    const BillingActionState state = coupon ? m_registry->read(couponApplyProvider)->state()
                                            : m_registry->read(billingActionProvider)->state();
    std::optional<QString> &shown = coupon ? m_couponError : m_actionError;
    const std::optional<QString> failure = state.hasError() ? std::optional(state.error()) : std::nullopt;
    // The error "A" reported twice in a row gives one notice. "A", then a state without an error,
    // then "A" again gives two, because the state in between stores none.
    if (failure && failure != shown && m_notices) {
        m_notices->show(*failure, true);
    }
    // This has to follow the comparison, which needs the previous error. It also runs when no
    // notice could be shown, so the error counts as seen.
    shown = failure;
    emit changed();
}

// The pointer leads into m_status and holds only until refresh() assigns a new entry, so callers
// ask again each time and do not keep it. It is null before the first read and while the entry has
// no value.
const BillingStatus *BillingViewModel::billing() const {
    return m_status && m_status->hasValue() ? &m_status->value() : nullptr;
}

QString BillingViewModel::status() const {
    if (!m_status) {
        return QStringLiteral("loading");
    }
    // The error is tested before the value, so an entry that carried both would answer "error".
    if (m_status->hasError()) {
        return QStringLiteral("error");
    }
    return m_status->hasValue() ? QStringLiteral("loaded") : QStringLiteral("loading");
}

QString BillingViewModel::errorText() const {
    return m_status && m_status->hasError() ? QStringLiteral("Could not load billing: ") + m_status->error() : QString();
}

QString BillingViewModel::planName() const { return billing() ? billing()->planDisplayName : QString(); }

QString BillingViewModel::priceLine() const { return billing() ? cardPriceLine(*billing()) : QString(); }

QString BillingViewModel::statusLine() const {
    return billing() ? QStringLiteral("Status: ") + billing()->billingStatus : QString();
}

QString BillingViewModel::renewsLine() const {
    return billing() ? QStringLiteral("Renews: ") + dateText(billing()->currentPeriodEnd) : QString();
}

bool BillingViewModel::autoRenewOn() const { return billing() && billing()->autoPayEnabled; }

// This reads "off" as well while there is no billing value, since autoRenewOn() is false then.
QString BillingViewModel::autoRenewLine() const {
    return autoRenewOn() ? QStringLiteral("Auto-renew: on") : QStringLiteral("Auto-renew: off");
}

QString BillingViewModel::upgradeLine() const {
    const BillingStatus *b = billing();
    return b && b->pendingUpgradePlanDisplayName ? QStringLiteral("Upgrade pending: ") + *b->pendingUpgradePlanDisplayName
                                                 : QString();
}

QString BillingViewModel::downgradeLine() const {
    const BillingStatus *b = billing();
    if (!b || !b->scheduledDowngradePlanDisplayName) {
        return QString();
    }
    return QStringLiteral("Downgrade scheduled: ") + *b->scheduledDowngradePlanDisplayName + QStringLiteral(" on ") +
           dateText(b->scheduledDowngradeAt);
}

// The namespace has to be spelled out: inside the class the plain name finds this member and hides
// the free function. The same holds for usageFraction() and usageText().
QString BillingViewModel::warningLine() const { return billing() ? billing_texts::warningLine(*billing()) : QString(); }

QString BillingViewModel::autoRenewDetail() const {
    const BillingStatus *b = billing();
    if (!b) {
        return QString();
    }
    if (!b->autoPayEnabled) {
        return QStringLiteral("Auto-renew is off — subscription will not renew");
    }
    // Auto-renew can be on without a known payment date; the line then only says that it is on.
    return b->nextPaymentAt ? QStringLiteral("Next payment: ") + dateText(b->nextPaymentAt) : QStringLiteral("Auto-renew: on");
}

double BillingViewModel::usageFraction() const {
    return billing() ? billing_texts::usageFraction(billing()->usedBytes, billing()->monthlyDataLimitBytes) : 0.0;
}

QString BillingViewModel::usageText() const {
    return billing() ? billing_texts::usageText(billing()->usedBytes, billing()->monthlyDataLimitBytes) : QString();
}

QString BillingViewModel::couponLabel() const {
    const BillingStatus *b = billing();
    return b && b->couponCode ? QStringLiteral("Coupon: ") + *b->couponCode : QStringLiteral("Coupon code");
}

QString BillingViewModel::plansStatus() const {
    if (!m_plans) {
        return QStringLiteral("loading");
    }
    if (m_plans->hasError()) {
        return QStringLiteral("error");
    }
    return m_plans->hasValue() ? QStringLiteral("loaded") : QStringLiteral("loading");
}

QString BillingViewModel::plansError() const {
    return m_plans && m_plans->hasError() ? QStringLiteral("Could not load plans: ") + m_plans->error() : QString();
}

// The "upgrade" entry is true only for the exact text "upgrade"; a change kind with any other text
// gives false.
QVariantMap BillingViewModel::planRow(const CustomerPlan &plan) {
    return {{QStringLiteral("id"), plan.id},
            {QStringLiteral("name"), plan.displayName},
            {QStringLiteral("subtitle"), planSubtitle(plan)},
            {QStringLiteral("current"), plan.isCurrent},
            {QStringLiteral("buttonLabel"), planButtonLabel(plan)},
            {QStringLiteral("upgrade"), plan.changeKind == QStringLiteral("upgrade")}};
}

QVariantList BillingViewModel::plans() const {
    QVariantList rows;
    // While plans are loading or have failed the list is empty; plansStatus() tells these cases
    // from a plan list that is really empty.
    if (m_plans && m_plans->hasValue()) {
        for (const CustomerPlan &plan : m_plans->value()) {
            rows.append(planRow(plan));
        }
    }
    return rows;
}

bool BillingViewModel::actionRunning() const {
    // This asks the holder itself, not a stored entry, so a binding is up to date only because
    // onActionState() emits changed() when the holder reports.
    return m_registry && m_registry->read(billingActionProvider)->isRunning();
}

bool BillingViewModel::couponRunning() const { return m_registry && m_registry->read(couponApplyProvider)->isRunning(); }

void BillingViewModel::enableAutoRenew() {
    if (m_registry) {
        // Nothing waits for the task. A failure reaches the user through the holder's state and
        // onActionState(), and the text given here names the work for the log category.
        runDetached(m_registry->read(billingActionProvider)->enableAutoRenew(), lcBilling(), "enabling auto-renew");
    }
}

void BillingViewModel::cancelAutoRenew() {
    if (m_registry) {
        runDetached(m_registry->read(billingActionProvider)->cancelAutoRenew(), lcBilling(), "cancelling auto-renew");
    }
}

void BillingViewModel::changePlan(const QString &planId) {
    if (m_registry) {
        runDetached(m_registry->read(billingActionProvider)->requestPlanChange(planId), lcBilling(), "changing plan");
    }
}

void BillingViewModel::applyCoupon(const QString &code) {
    // Enter in the field reaches here too, also while the button is disabled: one at a time.
    if (m_registry && !couponRunning()) {
        runDetached(m_registry->read(couponApplyProvider)->apply(code), lcBilling(), "applying a coupon");
    }
}

} // namespace tarnvale
