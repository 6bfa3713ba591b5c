/*
 * Presents the DNS holder's state to QML as cards and turns user actions into requests on it. The
 * state is not copied here: the getters read the holder each time, and its changes are passed on
 * as changed(). Adding, sharing and deleting run under keys in the pending actions, which QML sees
 * as busy keys. Failed additions and deletions end in a notice, a failed sharing change does not.
 */
#include "features/dns/screens/dns_entries_view_model.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "features/dns/providers/dns_provider.h"

#include <QTimer>
#include <QVariantMap>

namespace tarnvale {

DnsEntriesViewModel::DnsEntriesViewModel(QObject *parent) : QObject(parent) {
    // Without an app scope attach() never runs, so the registry pointer stays null. The getters
    // then answer false or empty, and the actions do nothing or return false.
    if (AppScope *scope = AppScope::current()) {
        attach(&scope->registry(), scope->notices());
    } else {
        qCWarning(lcDns) << "DNS screen created without an app scope";
    }
}

DnsEntriesViewModel::DnsEntriesViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : QObject(parent) {
    attach(&registry, notices);
}

DnsEntriesViewModel::~DnsEntriesViewModel() = default;

void DnsEntriesViewModel::attach(state::Registry *registry, Notices *notices) {
    m_registry = registry;
    m_notices = notices;
    try {
        // Following the holder can throw; catching it here lets the constructor finish and the
        // first load still be scheduled.
        m_link = state::HolderLink::follow(*registry, dnsProvider, this, [this] { emit changed(); });
    } catch (const std::exception &e) {
        qCWarning(lcDns) << "DNS state unavailable:" << e.what();
    }
    // A zero timer starts the first load from the event loop, after construction is over. With
    // `this` as its context, it does not fire once the view model is gone.
    QTimer::singleShot(0, this, &DnsEntriesViewModel::refresh);
}

bool DnsEntriesViewModel::loading() const { return m_registry && m_registry->read(dnsProvider)->state().isLoading; }

QVariantList DnsEntriesViewModel::entries() const {
    QVariantList cards;
    if (!m_registry) {
        return cards;
    }
    for (const DnsEntry &entry : m_registry->read(dnsProvider)->state().entries) {
        cards.append(QVariantMap{
            {QStringLiteral("id"), entry.id},
            {QStringLiteral("hostname"), entry.hostname},
            {QStringLiteral("subtitle"), QStringLiteral("→ ") + entry.ipAddress},
            {QStringLiteral("shared"), entry.isShared},
            {QStringLiteral("tooltip"), entry.isShared ? QStringLiteral("Shared with people you share a PC with")
                                                       : QStringLiteral("Private — only applies to you")}});
    }
    return cards;
}

void DnsEntriesViewModel::refresh() {
    if (m_registry) {
        runDetached(m_registry->read(dnsProvider)->loadEntries(), lcDns(), "loading DNS entries");
    }
}

void DnsEntriesViewModel::setShared(const QString &id, bool shared) {
    // A failure only sets the holder's error; the switch keeps showing the entry's value.
    if (const auto holder = m_registry ? m_registry->read(dnsProvider) : nullptr) {
        // Sharing and deleting use the same "entry:" key for one id, so either action marks that
        // entry's controls as busy.
        m_pending.run(this, QStringLiteral("entry:") + id, [&] { return holder->setShared(id, shared); }, lcDns(),
                      "sharing a DNS entry");
    }
}

QString DnsEntriesViewModel::deleteQuestion(const QString &id) const {
    if (m_registry) {
        for (const DnsEntry &entry : m_registry->read(dnsProvider)->state().entries) {
            if (entry.id == id) {
                // Both values go into one arg() call, which substitutes them in a single pass.
                // With chained calls, a "%2" inside the hostname would be replaced by the address.
                return QStringLiteral("Remove \"%1\" → %2?").arg(entry.hostname, entry.ipAddress);
            }
        }
    }
    return QString();
}

void DnsEntriesViewModel::notifyFailure(const QString &fallback) const {
    if (m_notices && m_registry) {
        // The holder stores its message before its coroutine returns false, so after a failed call
        // the error read here is normally that call's own; the fallback serves when there is none.
        const std::optional<QString> error = m_registry->read(dnsProvider)->state().error;
        m_notices->show(error.value_or(fallback), true);
    }
}

void DnsEntriesViewModel::remove(const QString &id) {
    m_pending.run(this, QStringLiteral("entry:") + id, [&] { return removeEntry(id); }, lcDns(), "deleting a DNS entry");
}

QCoro::Task<bool> DnsEntriesViewModel::removeEntry(QString id) {
    QPointer self(this);
    if (!m_registry) {
        co_return false;
    }
    const auto holder = m_registry->read(dnsProvider);
    const bool removed = co_await holder->deleteEntry(id);
    // The screen may be closed while the request runs. The result is still returned then, but no
    // member is touched and no notice shown.
    if (self && !removed) {
        notifyFailure(QStringLiteral("Failed to delete entry"));
    }
    co_return removed;
}

QVariantMap DnsEntriesViewModel::validate(const QString &hostname, const QString &address) const {
    // Both keys are present even when the fields pass, with an empty string in place of a message.
    return {{QStringLiteral("hostname"), dns::hostnameError(hostname).value_or(QString())},
            {QStringLiteral("address"), dns::addressError(address).value_or(QString())}};
}

void DnsEntriesViewModel::add(const QString &hostname, const QString &address) {
    // The checks ignore surrounding blanks, so they are cut here too: " nas " is sent as "nas".
    // validate() is a separate call that this method does not make.
    m_pending.run(this, QStringLiteral("add"), [&] { return addEntry(hostname.trimmed(), address.trimmed()); }, lcDns(),
                  "adding a DNS entry");
}

QCoro::Task<bool> DnsEntriesViewModel::addEntry(QString hostname, QString address) {
    QPointer self(this);
    if (!m_registry) {
        co_return false;
    }
    const auto holder = m_registry->read(dnsProvider);
    const bool added = co_await holder->addEntry(hostname, address);
    if (self) {
        if (added) {
            if (m_notices) {
                m_notices->show(QStringLiteral("DNS entry added"));
            }
        } else {
            notifyFailure(QStringLiteral("Failed to add entry"));
        }
    }
    co_return added;
}

} // namespace tarnvale
