#pragma once

#include "core/state/registry.h"
#include "core/ui/notices.h"
#include "core/ui/pending_actions.h"
#include "features/devices/models/device.h"
#include "features/filesync/providers/filesync_provider.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace tarnvale {

class AppScope;

// The tints of the screens' notices.
inline const QString successTint = QStringLiteral("#2E9B5F");
inline const QString warningTint = QStringLiteral("#D9822B");

// What every file sync screen follows: the holder (replaced with the API client), this
// machine's device, the notices and navigation of the running app.
class FileSyncViewBase : public QObject {
    Q_OBJECT
public:
    // A desktop device: the platforms that can host and be backed up to.
    static bool isDesktop(const QString &platform);
    [[nodiscard]] QStringList busyKeys() const { return m_pending.keys(); }

signals:
    void busyChanged();

protected:
    explicit FileSyncViewBase(QObject *parent);
    FileSyncViewBase(state::Registry &registry, Notices *notices, QObject *parent);

    [[nodiscard]] std::shared_ptr<FileSyncNotifier> notifier() const;
    [[nodiscard]] const std::optional<Device> &localDevice() const { return m_localDevice; }
    [[nodiscard]] state::Registry *registry() const { return m_registry; }
    void notify(const QString &message, bool isError = false, int durationMs = Notices::defaultDurationMs) const;
    void notifyTinted(const QString &message, const QString &tint, int durationMs = Notices::defaultDurationMs) const;
    // Navigation from this screen's own page `page`: only while it is the current page of its
    // tab, so a late answer never moves another page or another tab.
    void pushFrom(const QString &page, const QString &path) const;
    void leave(const QString &page) const;

    // The actions whose request runs, by key: their controls are disabled meanwhile, and a
    // second press sends nothing. Derived screens expose the keys as `busyKeys`.
    PendingActions m_pending{[this] { emit busyChanged(); }};

    // The holder's state changed (or the holder was replaced).
    virtual void syncStateChanged() {}
    // This machine's device became known or changed.
    virtual void localDeviceChanged() {}

private:
    void attach(state::Registry *registry, Notices *notices);
    void follow();

    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    QPointer<FileSyncNotifier> m_followed;
    QMetaObject::Connection m_followConnection;
    state::Subscription m_rebuilt;
    state::Subscription m_localWatch;
    std::optional<Device> m_localDevice;
};

} // namespace tarnvale
