/*
 * Feeds the referral card from the summary provider, but only while the card is wanted on screen.
 * `setActive` records the wish and defers the work to `applyActive`, which subscribes, forces a
 * new fetch or lets go. Each change then passes through `update`, which stores a snapshot in
 * `m_last` and emits `changed`. The text getters read that snapshot and never the registry, so
 * they stay consistent with one another between two updates.
 */
#include "features/referrals/screens/referral_card_view_model.h"

#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "features/referrals/providers/referrals_provider.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

namespace tarnvale {

ReferralCardViewModel::ReferralCardViewModel(QObject *parent) : QObject(parent) {
    if (AppScope *scope = AppScope::current()) {
        m_registry = &scope->registry();
        m_notices = scope->notices();
    } else {
        qCWarning(lcProfile) << "referral card created without an app scope";
    }
}

ReferralCardViewModel::ReferralCardViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : QObject(parent), m_registry(&registry), m_notices(notices) {}

void ReferralCardViewModel::setActive(bool active) {
    if (active == m_wanted) {
        return;
    }
    m_wanted = active;
    if (active) {
        // Stays set until `applyActive` uses it, so a page hidden and shown again within one turn
        // of the event loop still counts as a new visit.
        m_visitPending = true;
    }
    emit activeChanged();
    // Applied once the event loop turns: a page that is visible only for a moment while it is
    // built does not count as a visit.
    QTimer::singleShot(0, this, &ReferralCardViewModel::applyActive);
}

void ReferralCardViewModel::applyActive() {
    if (!m_registry) {
        return;
    }
    if (!m_wanted) {
        // Letting go drops the entry, so the next visit fetches again.
        m_subscription.cancel();
        // `m_last` is left as it is, so the getters go on answering from the last snapshot until
        // the next visit.
        m_subscribed = false;
        m_visitPending = false;
        return;
    }
    if (!m_visitPending) {
        return;
    }
    // Each toggle queues its own call. After hide and show in one turn, the first call does the
    // work and the second finds the flag down and stops.
    m_visitPending = false;
    // Back before the entry was dropped: still a new visit, so fetch again.
    const bool kept = m_registry->contains(referralSummaryProvider.key());
    // `kept` has to be taken before this step: listening may itself create the entry, and a check
    // made afterwards could take a first visit for a repeated one and fetch twice.
    if (!m_subscribed) {
        m_subscription = m_registry->listen(referralSummaryProvider, [this] { update(); });
        m_subscribed = true;
    }
    if (kept) {
        m_registry->invalidate(referralSummaryProvider);
    }
    // The listener reports later changes; this call picks up the state as it stands now.
    update();
}

void ReferralCardViewModel::update() {
    if (m_registry) {
        m_last = m_registry->read(referralSummaryProvider);
        emit changed();
    }
}

std::optional<ReferralSummary> ReferralCardViewModel::summary() const {
    return m_last ? m_last->valueOrNone() : std::nullopt;
}

QString ReferralCardViewModel::status() const {
    // An error is tested first, so it wins even if the state still holds an older value.
    if (m_last && m_last->hasError()) {
        return QStringLiteral("error");
    }
    return summary() ? QStringLiteral("loaded") : QStringLiteral("loading");
}

QString ReferralCardViewModel::errorText() const {
    return m_last && m_last->hasError() ? QStringLiteral("Referral code unavailable: ") + m_last->error() : QString();
}

QString ReferralCardViewModel::code() const {
    const auto current = summary();
    return current ? current->code : QString();
}

QString ReferralCardViewModel::rewardLineOf(const ReferralSummary &summary) {
    // Both numbers go in with one `arg` call. With 20 and 10 the text starts "Friends get 20% off
    // one month. Your 10% reward"; the percent sign after each placeholder is plain text.
    return QStringLiteral("Friends get %1% off one month. Your %2% reward is pending until their paid plan starts.")
        .arg(QString::number(summary.refereeDiscountPercent), QString::number(summary.referrerRewardPercent));
}

QString ReferralCardViewModel::rewardLine() const {
    const auto current = summary();
    return current ? rewardLineOf(*current) : QString();
}

QString ReferralCardViewModel::signupsText() const {
    const auto current = summary();
    return current ? QString::number(current->totalSignups) + QStringLiteral(" signups") : QString();
}

QString ReferralCardViewModel::pendingText() const {
    const auto current = summary();
    return current ? QString::number(current->pendingReferrerRewards) + QStringLiteral(" pending") : QString();
}

void ReferralCardViewModel::copyCode() {
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(code());
    }
    if (m_notices) {
        m_notices->show(QStringLiteral("Referral code copied."), false, 4000);
    }
}

} // namespace tarnvale
