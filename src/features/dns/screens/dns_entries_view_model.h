#pragma once

#include "core/state/holder_link.h"
#include "core/state/registry.h"
#include "core/ui/notices.h"
#include "core/ui/pending_actions.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// "Custom DNS": the account's host names, adding, sharing and deleting them.
class DnsEntriesViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
    // Keys of the actions whose request runs ("add", "entry:<id>"): their controls are disabled.
    Q_PROPERTY(QStringList busyKeys READ busyKeys NOTIFY changed)
public:
    explicit DnsEntriesViewModel(QObject *parent = nullptr);
    DnsEntriesViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);
    ~DnsEntriesViewModel() override;

    [[nodiscard]] bool loading() const;
    // Cards: id, hostname, subtitle, shared, tooltip.
    [[nodiscard]] QVariantList entries() const;
    [[nodiscard]] QStringList busyKeys() const { return m_pending.keys(); }

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void setShared(const QString &id, bool shared);
    // The delete confirmation's text.
    Q_INVOKABLE QString deleteQuestion(const QString &id) const;
    Q_INVOKABLE void remove(const QString &id);
    // The add dialog's messages: hostname and address, empty when a field passes.
    Q_INVOKABLE QVariantMap validate(const QString &hostname, const QString &address) const;
    Q_INVOKABLE void add(const QString &hostname, const QString &address);

    QCoro::Task<bool> addEntry(QString hostname, QString address);
    QCoro::Task<bool> removeEntry(QString id);

signals:
    void changed();

private:
    void attach(state::Registry *registry, Notices *notices);
    void notifyFailure(const QString &fallback) const;

    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    std::unique_ptr<state::HolderLink> m_link;
    PendingActions m_pending{[this] { emit changed(); }};
};

} // namespace tarnvale
