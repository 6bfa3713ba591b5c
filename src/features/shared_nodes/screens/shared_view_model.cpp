/*
 * Backs the sharing screen's three lists: shares received, invites sent and invites waiting for an
 * answer. The lists live in providers in the registry; this class keeps no copy, so the getters
 * build texts and tiles from the provider state on each call, and a change in any of the three
 * raises the single `changed` signal. Actions go through `m_pending` under a text key that names
 * the kind of action and the id, which keeps conflicting actions on one item apart. Actions that
 * alter what the user can reach also refetch the node list. The registry is held weakly and is
 * tested before use.
 */
#include "features/shared_nodes/screens/shared_view_model.h"

#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/shares/models/share_expiry.h"
#include "features/shares/providers/shares_provider.h"
#include "features/vpn/providers/nodes_notifier.h"

#include <QTimer>
#include <QVariantMap>

namespace tarnvale {

namespace {

// Maps a state to the word the screen switches on. Loading outranks an error, and an error
// outranks content, so `empty` counts only when neither applies.
template<typename T>
QString statusOf(const Loadable<T> &state, bool empty) {
    if (state.isLoading()) {
        return QStringLiteral("loading");
    }
    if (state.hasError()) {
        return QStringLiteral("error");
    }
    return empty ? QStringLiteral("empty") : QStringLiteral("loaded");
}

// `expiryPicker` writes days in this format and `expireOn` parses them with it, so both sides, and
// the QML between them, depend on the same pattern.
const QString dayFormat = QStringLiteral("yyyy-MM-dd");

} // namespace

// Without an app scope `attach` is skipped and the registry stays null: statuses then read
// "loading", lists are empty and the refreshes do nothing.
SharedViewModel::SharedViewModel(QObject *parent) : QObject(parent) {
    if (AppScope *scope = AppScope::current()) {
        attach(&scope->registry(), scope->notices());
    } else {
        qCWarning(lcShares) << "sharing screen created without an app scope";
    }
}

SharedViewModel::SharedViewModel(state::Registry &registry, Notices *notices, QObject *parent) : QObject(parent) {
    attach(&registry, notices);
}

SharedViewModel::~SharedViewModel() = default;

void SharedViewModel::attach(state::Registry *registry, Notices *notices) {
    // Set before the links are made, so a failure below still leaves the getters and `refreshAll`
    // a registry to work with.
    m_registry = registry;
    m_notices = notices;
    // One handler serves all three lists. The signal does not say which list changed, so every
    // property bound to it is read again.
    const auto onChange = [this] { emit changed(); };
    try {
        // The links are made in order inside one `try`: if one throws, those already made stay and
        // the later ones are not tried.
        m_links.push_back(state::HolderLink::follow(*registry, sharesProvider, this, onChange));
        m_links.push_back(state::HolderLink::follow(*registry, invitesProvider, this, onChange));
        m_links.push_back(state::HolderLink::follow(*registry, incomingInvitesProvider, this, onChange));
    } catch (const std::exception &e) {
        qCWarning(lcShares) << "sharing state unavailable:" << e.what();
    }
    // Every visit shows fresh lists; the fetches start once the screen is built.
    QTimer::singleShot(0, this, &SharedViewModel::refreshAll);
}

// Gives the time that expiry dates are reckoned from. It asks the clock provider first, which lets
// the time be replaced, and falls back to the system clock if the registry is gone or the provider
// throws. Both ways yield local time, because the picker deals in the user's calendar days.
QDateTime SharedViewModel::now() const {
    try {
        if (m_registry) {
            return m_registry->read(clockProvider)->now().toLocalTime();
        }
    } catch (const std::exception &e) {
        qCWarning(lcShares) << "no clock:" << e.what();
    }
    return QDateTime::currentDateTime();
}

void SharedViewModel::refreshAll() {
    if (!m_registry) {
        return;
    }
    // The four fetches run side by side and none waits for another, so a slow or failing list does
    // not hold up the rest. The devices are loaded here for `inviteCandidates`.
    runDetached(m_registry->read(sharesProvider)->fetchAvailable(), lcShares(), "loading received shares");
    runDetached(m_registry->read(invitesProvider)->fetchOutgoing(), lcShares(), "loading sent invites");
    runDetached(m_registry->read(incomingInvitesProvider)->fetch(), lcShares(), "loading incoming invites");
    runDetached(m_registry->read(devicesProvider)->fetchDevices(), lcDevices(), "loading devices");
}

// Received.

QString SharedViewModel::receivedStatus() const {
    if (!m_registry) {
        return QStringLiteral("loading");
    }
    const SharesState &state = m_registry->read(sharesProvider)->state();
    // `hasValue()` has to come first: `value()` is read only when there is one, which is not so
    // during a first load or after a failed one.
    return statusOf(state, state.hasValue() && state.value().isEmpty());
}

QString SharedViewModel::receivedError() const {
    return m_registry ? m_registry->read(sharesProvider)->state().error() : QString();
}

// A negative limit means no limit. With 3 enabled and a limit of 5 the title is "Enabled shares: 3
// / 5"; with a limit of -1 it is "Enabled shares: 3 / unlimited". A limit of 0 is shown as 0.
QString SharedViewModel::limitTitleOf(const AvailableSharesResponse &shares) {
    const QString limit = shares.planShareLimit < 0 ? QStringLiteral("unlimited") : QString::number(shares.planShareLimit);
    return QStringLiteral("Enabled shares: %1 / %2").arg(QString::number(shares.enabledCount), limit);
}

QString SharedViewModel::limitTitle() const {
    const auto holder = m_registry ? m_registry->read(sharesProvider) : nullptr;
    return holder && holder->state().hasValue() ? limitTitleOf(holder->state().value()) : QString();
}

// Uses the flag as delivered with the shares instead of comparing the counts, and is false until a
// value is there.
bool SharedViewModel::overLimit() const {
    const auto holder = m_registry ? m_registry->read(sharesProvider) : nullptr;
    return holder && holder->state().hasValue() && holder->state().value().overLimit;
}

// Suffixes are added in a fixed order, so a disabled exit node owned by "Home Lab" reads "From:
// Home Lab - Exit node - Disabled".
QString SharedViewModel::deviceSubtitle(const SharedDeviceSummary &device) {
    QString text = QStringLiteral("From: ") + device.ownerDisplayName;
    if (device.isExitNodeCapable) {
        text += QStringLiteral(" - Exit node");
    }
    if (device.isDisabled()) {
        text += QStringLiteral(" - Disabled");
    }
    return text;
}

QString SharedViewModel::groupSubtitle(const SharedNodeGroupSummary &group) {
    // One pass: a name holding "%1" is shown as it is, not filled in by the next argument.
    QString text = QStringLiteral("From: %1 - %2 members").arg(group.ownerDisplayName, QString::number(group.memberCount));
    if (group.isDisabled()) {
        text += QStringLiteral(" - Disabled");
    }
    return text;
}

// The map keys are the names the QML delegates read, so renaming one breaks the tile without a
// compile error. `disabled` and `canEnable` are passed separately: a share may be disabled and
// still not be open to enabling.
QVariantList SharedViewModel::sharedDevices() const {
    QVariantList tiles;
    const auto holder = m_registry ? m_registry->read(sharesProvider) : nullptr;
    if (holder && holder->state().hasValue()) {
        for (const SharedDeviceSummary &device : holder->state().value().devices) {
            tiles.append(QVariantMap{{QStringLiteral("shareId"), device.shareId},
                                     {QStringLiteral("name"), device.deviceName},
                                     {QStringLiteral("subtitle"), deviceSubtitle(device)},
                                     {QStringLiteral("online"), device.isOnline},
                                     {QStringLiteral("disabled"), device.isDisabled()},
                                     {QStringLiteral("canEnable"), device.canEnable}});
        }
    }
    return tiles;
}

// Same shape as the device tiles, but without `online`; a group shows its member count in the
// subtitle instead.
QVariantList SharedViewModel::sharedGroups() const {
    QVariantList tiles;
    const auto holder = m_registry ? m_registry->read(sharesProvider) : nullptr;
    if (holder && holder->state().hasValue()) {
        for (const SharedNodeGroupSummary &group : holder->state().value().nodeGroups) {
            tiles.append(QVariantMap{{QStringLiteral("shareId"), group.shareId},
                                     {QStringLiteral("name"), group.nodeGroupName},
                                     {QStringLiteral("subtitle"), groupSubtitle(group)},
                                     {QStringLiteral("disabled"), group.isDisabled()},
                                     {QStringLiteral("canEnable"), group.canEnable}});
        }
    }
    return tiles;
}

void SharedViewModel::refreshReceived() {
    if (m_registry) {
        runDetached(m_registry->read(sharesProvider)->fetchAvailable(), lcShares(), "loading received shares");
    }
}

void SharedViewModel::refreshSent() {
    if (m_registry) {
        runDetached(m_registry->read(invitesProvider)->fetchOutgoing(), lcShares(), "loading sent invites");
    }
}

void SharedViewModel::refreshIncoming() {
    if (m_registry) {
        runDetached(m_registry->read(incomingInvitesProvider)->fetch(), lcShares(), "loading incoming invites");
    }
}

// The node picker follows a change of what is shared at once, without waiting for it.
void SharedViewModel::refreshNodes() {
    if (m_registry) {
        runDetached(m_registry->read(nodesProvider)->fetch(), lcVpn(), "loading nodes");
    }
}

// One action per received share at a time: enable, disable and cancel share its key.
void SharedViewModel::enableShare(const QString &shareId) {
    // The lambda refers to `holder` and `shareId` by reference, so it is valid only during this
    // call and must not be stored. The nodes are refetched only if `run` returns true.
    if (const auto holder = m_registry ? m_registry->read(sharesProvider) : nullptr;
        holder && m_pending.run(this, QStringLiteral("share:") + shareId, [&] { return holder->enable(shareId); },
                                lcShares(), "enabling a share")) {
        refreshNodes();
    }
}

void SharedViewModel::disableShare(const QString &shareId) {
    // Uses the same key as enabling: for share 7 both are "share:7", so the two cannot run against
    // each other.
    if (const auto holder = m_registry ? m_registry->read(sharesProvider) : nullptr;
        holder && m_pending.run(this, QStringLiteral("share:") + shareId, [&] { return holder->disable(shareId); },
                                lcShares(), "disabling a share")) {
        refreshNodes();
    }
}

void SharedViewModel::dropShare(const QString &shareId) {
    // Gives up a share received from someone else, hence the received list's provider. Withdrawing
    // one the user granted is `cancelSentShare`.
    if (const auto holder = m_registry ? m_registry->read(sharesProvider) : nullptr;
        holder && m_pending.run(this, QStringLiteral("share:") + shareId, [&] { return holder->revoke(shareId); },
                                lcShares(), "cancelling a share")) {
        refreshNodes();
    }
}

// Sent.

QString SharedViewModel::sentStatus() const {
    if (!m_registry) {
        return QStringLiteral("loading");
    }
    const InvitesState &state = m_registry->read(invitesProvider)->state();
    return statusOf(state, state.hasValue() && state.value().isEmpty());
}

QString SharedViewModel::sentError() const {
    return m_registry ? m_registry->read(invitesProvider)->state().error() : QString();
}

// An invite for a "device" with permission "use" and no expiry reads "device - use - Permanent";
// with an expiry the last part names the day.
QString SharedViewModel::inviteSubtitle(const ShareInvite &invite) {
    const QString expiry = invite.expiresAt ? QStringLiteral(" - Expires ") + shares::formatDay(*invite.expiresAt)
                                            : QStringLiteral(" - Permanent");
    return invite.resourceType + QStringLiteral(" - ") + invite.permission + expiry;
}

// The comparison is exact and case-sensitive. A status not listed here falls through to the
// neutral grey, so a new backend status still gets a colour.
QString SharedViewModel::statusColor(const QString &status) {
    if (status == QLatin1String("pending")) {
        return QStringLiteral("#FF9800");
    }
    if (status == QLatin1String("accepted")) {
        return QStringLiteral("#34C759");
    }
    if (status == QLatin1String("rejected") || status == QLatin1String("revoked")) {
        return QStringLiteral("#FF5252");
    }
    return QStringLiteral("#9E9E9E");
}

QVariantList SharedViewModel::sentInvites() const {
    QVariantList tiles;
    const auto holder = m_registry ? m_registry->read(invitesProvider) : nullptr;
    if (holder && holder->state().hasValue()) {
        for (const ShareInvite &invite : holder->state().value()) {
            // Both conditions are needed: the id is optional and is dereferenced below only when
            // this is true. A revoked invite that still carries a share id therefore gets an empty
            // `shareId`, which tells the screen to offer no share actions.
            const bool accepted = invite.status == QLatin1String("accepted") && invite.shareId;
            tiles.append(QVariantMap{{QStringLiteral("id"), invite.id},
                                     {QStringLiteral("title"), invite.recipientHandle.value_or(QStringLiteral("Unknown"))},
                                     {QStringLiteral("subtitle"), inviteSubtitle(invite)},
                                     {QStringLiteral("status"), invite.status},
                                     {QStringLiteral("statusColor"), statusColor(invite.status)},
                                     {QStringLiteral("canCancel"), invite.status == QLatin1String("pending")},
                                     {QStringLiteral("shareId"), accepted ? *invite.shareId : QString()}});
        }
    }
    return tiles;
}

// Returns a copy, so the caller can hold it across a `co_await` even if a refetch replaces the
// list meanwhile. The result is empty when the list has no value or the id is not in it.
std::optional<ShareInvite> SharedViewModel::sentInvite(const QString &inviteId) const {
    const auto holder = m_registry ? m_registry->read(invitesProvider) : nullptr;
    if (holder && holder->state().hasValue()) {
        for (const ShareInvite &invite : holder->state().value()) {
            if (invite.id == inviteId) {
                return invite;
            }
        }
    }
    return std::nullopt;
}

void SharedViewModel::cancelInvite(const QString &inviteId) {
    if (const auto holder = m_registry ? m_registry->read(invitesProvider) : nullptr) {
        m_pending.run(this, QStringLiteral("invite:") + inviteId, [&] { return holder->cancelInvite(inviteId); },
                      lcShares(), "cancelling an invite");
    }
}

void SharedViewModel::cancelSentShare(const QString &shareId) {
    if (const auto holder = m_registry ? m_registry->read(invitesProvider) : nullptr) {
        // Keyed by share id with its own prefix, so it stays apart from "share:" keys, which
        // belong to received shares, and from "invite:" keys, which carry invite ids.
        m_pending.run(this, QStringLiteral("sentShare:") + shareId, [&] { return holder->revokeShare(shareId); },
                      lcShares(), "cancelling a share");
    }
}

// Answers from the loaded list without a request. An invite with no expiry and one that is not in
// the list give the same sentence.
QString SharedViewModel::expiryText(const QString &inviteId) const {
    const std::optional<ShareInvite> invite = sentInvite(inviteId);
    if (!invite || !invite->expiresAt) {
        return QStringLiteral("This share does not expire.");
    }
    return QStringLiteral("Current expiry: ") + shares::formatDay(*invite->expiresAt);
}

void SharedViewModel::extendByMonth(const QString &inviteId) {
    const std::optional<ShareInvite> invite = sentInvite(inviteId);
    if (invite) {
        // Worked out before the action starts, from the expiry in the loaded list and the current
        // time, and passed on by value.
        const std::optional<QDateTime> expiry = shares::addOneMonth(now(), invite->expiresAt);
        // Extending, making permanent and picking a day share the "expiry:" key, so only one of
        // them runs for an invite at a time and a late reply cannot overwrite a newer choice.
        m_pending.run(this, QStringLiteral("expiry:") + inviteId, [&] { return updateExpiry(inviteId, expiry); },
                      lcShares(), "updating an expiry");
    }
}

// An empty expiry stands for "never expires". The invite is not looked up here because
// `updateExpiry` does that itself.
void SharedViewModel::makePermanent(const QString &inviteId) {
    m_pending.run(this, QStringLiteral("expiry:") + inviteId, [&] { return updateExpiry(inviteId, std::nullopt); },
                  lcShares(), "updating an expiry");
}

QVariantMap SharedViewModel::expiryPicker(const QString &inviteId) const {
    const std::optional<ShareInvite> invite = sentInvite(inviteId);
    // Read once and used for all three dates, so they agree even if midnight passes between the
    // calculations.
    const QDateTime current = now();
    return {{QStringLiteral("openOn"),
             shares::expiryPickerDate(current, invite ? invite->expiresAt : std::nullopt).toString(dayFormat)},
            {QStringLiteral("minimum"), current.date().toString(dayFormat)},
            {QStringLiteral("maximum"), current.addSecs(shares::maxExpirySeconds).date().toString(dayFormat)}};
}

void SharedViewModel::expireOn(const QString &inviteId, const QString &day) {
    // Text in another format and impossible days such as 30 February both give an invalid date;
    // they are logged and no request is sent.
    const QDate date = QDate::fromString(day, dayFormat);
    if (!date.isValid()) {
        qCWarning(lcShares) << "expiry day ignored:" << day;
        return;
    }
    // The picked day is turned into its end, not its start, so access still covers that day.
    m_pending.run(this, QStringLiteral("expiry:") + inviteId, [&] { return updateExpiry(inviteId, shares::endOfDay(date)); },
                  lcShares(), "updating an expiry");
}

// Sends the new expiry and reports the outcome. The parameters are taken by value because the
// coroutine can outlive the caller's strings. It returns false, with no request and no notice,
// when the invite is unknown, has no share id yet or the registry is gone.
QCoro::Task<bool> SharedViewModel::updateExpiry(QString inviteId, std::optional<QDateTime> expiry) {
    // The screen can be closed while the request runs. This guard is made before the first
    // suspension and tested after it, before any member is touched.
    QPointer self(this);
    const std::optional<ShareInvite> invite = sentInvite(inviteId);
    if (!invite || !invite->shareId || !m_registry) {
        co_return false;
    }
    const auto holder = m_registry->read(invitesProvider);
    const bool updated = co_await holder->updateShareExpiry(*invite->shareId, expiry);
    // `self` must be tested first, as `m_notices` is itself a member of the object that may be
    // gone.
    if (self && m_notices) {
        m_notices->show(updated ? QStringLiteral("Access expiration updated") : QStringLiteral("Failed to update access"),
                        !updated);
    }
    co_return updated;
}

// Incoming.

QString SharedViewModel::incomingStatus() const {
    if (!m_registry) {
        return QStringLiteral("loading");
    }
    const InvitesState &state = m_registry->read(incomingInvitesProvider)->state();
    return statusOf(state, state.hasValue() && state.value().isEmpty());
}

QString SharedViewModel::incomingError() const {
    return m_registry ? m_registry->read(incomingInvitesProvider)->state().error() : QString();
}

// The resource type serves as the title. "No message" replaces only a missing message; one that is
// present but empty stays empty.
QVariantList SharedViewModel::incomingInvites() const {
    QVariantList tiles;
    const auto holder = m_registry ? m_registry->read(incomingInvitesProvider) : nullptr;
    if (holder && holder->state().hasValue()) {
        for (const ShareInvite &invite : holder->state().value()) {
            tiles.append(QVariantMap{{QStringLiteral("id"), invite.id},
                                     {QStringLiteral("title"), invite.resourceType},
                                     {QStringLiteral("message"), invite.message.value_or(QStringLiteral("No message"))}});
        }
    }
    return tiles;
}

// Accept and decline of one invite share its key: the first press answers it.
void SharedViewModel::acceptInvite(const QString &inviteId) {
    // No registry test is needed here, since `accept` makes its own and returns false without one.
    m_pending.run(this, QStringLiteral("incoming:") + inviteId, [&] { return accept(inviteId); }, lcShares(),
                  "accepting an invite");
}

// Accepts the invite, then reloads the received shares, then the nodes. The order matters: the new
// share exists only once the accept has succeeded, so an earlier reload would miss it.
QCoro::Task<bool> SharedViewModel::accept(QString inviteId) {
    QPointer self(this);
    if (!m_registry) {
        co_return false;
    }
    const auto incoming = m_registry->read(incomingInvitesProvider);
    const bool accepted = co_await incoming->accept(inviteId);
    // If the screen closed meanwhile, the answer is still returned, but the notice and the reloads
    // are skipped.
    if (!self) {
        co_return accepted;
    }
    if (!accepted) {
        if (m_notices) {
            m_notices->show(QStringLiteral("Unable to accept this invite."), true, 4000);
        }
        co_return false;
    }
    // The registry is tested again because the weak pointer may have been cleared while the
    // request ran.
    if (m_registry) {
        const auto received = m_registry->read(sharesProvider);
        // Awaited rather than detached, so the action is not finished until the received list has
        // been reloaded.
        co_await received->fetchAvailable();
    }
    // A second suspension lies behind this point, so the earlier test of `self` no longer holds.
    if (self) {
        refreshNodes();
    }
    // Reports the accept alone; the outcome of the reload does not change it.
    co_return true;
}

void SharedViewModel::declineInvite(const QString &inviteId) {
    // Declining shares nothing with the user, so unlike `accept` it reloads neither the received
    // shares nor the nodes.
    if (const auto holder = m_registry ? m_registry->read(incomingInvitesProvider) : nullptr) {
        m_pending.run(this, QStringLiteral("incoming:") + inviteId, [&] { return holder->reject(inviteId); }, lcShares(),
                      "declining an invite");
    }
}

QVariantList SharedViewModel::inviteCandidates() const {
    QVariantList candidates;
    const auto holder = m_registry ? m_registry->read(devicesProvider) : nullptr;
    // A null list, from a missing registry or devices that are not loaded, gives no candidates.
    if (const QList<Device> *devices = holder ? holder->loadedDevices() : nullptr) {
        for (const Device &device : *devices) {
            // Both tests must pass: a device that may be shared but whose status is not "active"
            // is left out, and so is an active one for which sharing is not allowed.
            if (device.isSharingAllowed && device.status == QLatin1String("active")) {
                candidates.append(QVariantMap{{QStringLiteral("id"), device.id}, {QStringLiteral("name"), device.deviceName}});
            }
        }
    }
    return candidates;
}

} // namespace tarnvale
