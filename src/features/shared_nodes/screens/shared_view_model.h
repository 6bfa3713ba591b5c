#pragma once

#include "core/state/holder_link.h"
#include "core/state/registry.h"
#include "core/ui/notices.h"
#include "core/ui/pending_actions.h"
#include "features/shares/models/share_model.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

namespace tarnvale {

// "Sharing": what others share with the user, the invites they sent and those awaiting them.
class SharedViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Each tab's status is "loading", "error", "empty" or "loaded".
    Q_PROPERTY(QString receivedStatus READ receivedStatus NOTIFY changed)
    Q_PROPERTY(QString receivedError READ receivedError NOTIFY changed)
    Q_PROPERTY(QString limitTitle READ limitTitle NOTIFY changed)
    Q_PROPERTY(bool overLimit READ overLimit NOTIFY changed)
    Q_PROPERTY(QVariantList sharedDevices READ sharedDevices NOTIFY changed)
    Q_PROPERTY(QVariantList sharedGroups READ sharedGroups NOTIFY changed)
    Q_PROPERTY(QString sentStatus READ sentStatus NOTIFY changed)
    Q_PROPERTY(QString sentError READ sentError NOTIFY changed)
    Q_PROPERTY(QVariantList sentInvites READ sentInvites NOTIFY changed)
    Q_PROPERTY(QString incomingStatus READ incomingStatus NOTIFY changed)
    Q_PROPERTY(QString incomingError READ incomingError NOTIFY changed)
    Q_PROPERTY(QVariantList incomingInvites READ incomingInvites NOTIFY changed)
    // Keys of the actions whose request runs ("share:<id>", "invite:<id>", "sentShare:<id>",
    // "expiry:<invite id>", "incoming:<id>"): their controls are disabled meanwhile.
    Q_PROPERTY(QStringList busyKeys READ busyKeys NOTIFY changed)
public:
    explicit SharedViewModel(QObject *parent = nullptr);
    SharedViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);
    ~SharedViewModel() override;

    [[nodiscard]] QString receivedStatus() const;
    [[nodiscard]] QString receivedError() const;
    [[nodiscard]] QString limitTitle() const;
    [[nodiscard]] bool overLimit() const;
    // Tiles: shareId, name, subtitle, online, exitNode, disabled, canEnable.
    [[nodiscard]] QVariantList sharedDevices() const;
    [[nodiscard]] QVariantList sharedGroups() const;
    [[nodiscard]] QString sentStatus() const;
    [[nodiscard]] QString sentError() const;
    // Tiles: id, title, subtitle, status, statusColor, canCancel, shareId (empty without share actions).
    [[nodiscard]] QVariantList sentInvites() const;
    [[nodiscard]] QString incomingStatus() const;
    [[nodiscard]] QString incomingError() const;
    // Tiles: id, title, message.
    [[nodiscard]] QVariantList incomingInvites() const;
    [[nodiscard]] QStringList busyKeys() const { return m_pending.keys(); }

    static QString limitTitleOf(const AvailableSharesResponse &shares);
    static QString deviceSubtitle(const SharedDeviceSummary &device);
    static QString groupSubtitle(const SharedNodeGroupSummary &group);
    static QString inviteSubtitle(const ShareInvite &invite);
    static QString statusColor(const QString &status);

    // Fetches all three lists and the devices again.
    Q_INVOKABLE void refreshAll();
    Q_INVOKABLE void refreshReceived();
    Q_INVOKABLE void refreshSent();
    Q_INVOKABLE void refreshIncoming();
    Q_INVOKABLE void enableShare(const QString &shareId);
    Q_INVOKABLE void disableShare(const QString &shareId);
    Q_INVOKABLE void dropShare(const QString &shareId);
    Q_INVOKABLE void cancelInvite(const QString &inviteId);
    Q_INVOKABLE void cancelSentShare(const QString &shareId);
    // The "Update access" dialog of one sent invite.
    Q_INVOKABLE QString expiryText(const QString &inviteId) const;
    Q_INVOKABLE void extendByMonth(const QString &inviteId);
    Q_INVOKABLE void makePermanent(const QString &inviteId);
    // Where the custom expiry picker opens: openOn, minimum, maximum ("yyyy-MM-dd").
    Q_INVOKABLE QVariantMap expiryPicker(const QString &inviteId) const;
    Q_INVOKABLE void expireOn(const QString &inviteId, const QString &day);
    Q_INVOKABLE void acceptInvite(const QString &inviteId);
    Q_INVOKABLE void declineInvite(const QString &inviteId);
    // Devices the user may share now (maps with id and name); none until the devices are loaded.
    Q_INVOKABLE QVariantList inviteCandidates() const;

    QCoro::Task<bool> updateExpiry(QString inviteId, std::optional<QDateTime> expiry);
    QCoro::Task<bool> accept(QString inviteId);

signals:
    void changed();

private:
    void attach(state::Registry *registry, Notices *notices);
    void refreshNodes();
    [[nodiscard]] std::optional<ShareInvite> sentInvite(const QString &inviteId) const;
    [[nodiscard]] QDateTime now() const;

    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    std::vector<std::unique_ptr<state::HolderLink>> m_links;
    PendingActions m_pending{[this] { emit changed(); }};
};

} // namespace tarnvale
