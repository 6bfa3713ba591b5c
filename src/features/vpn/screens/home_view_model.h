#pragma once

#include "core/state/registry.h"
#include "core/ui/keyed_rows_model.h"
#include "core/ui/notices.h"
#include "features/devices/models/device.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace tarnvale {

// The dashboard: the connection card, the node picker, the nodes summary and recent sessions,
// with every computed text made here.
class HomeViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(QString sourceLine READ sourceLine NOTIFY changed)
    Q_PROPERTY(QString exitLine READ exitLine NOTIFY changed)
    Q_PROPERTY(QString modeLine READ modeLine NOTIFY changed)
    // While connected: this machine's mesh address and the peer's, each with a copy button.
    Q_PROPERTY(QString ownMeshLine READ ownMeshLine NOTIFY changed)
    Q_PROPERTY(QString peerMeshLine READ peerMeshLine NOTIFY changed)
    Q_PROPERTY(QString downloaded READ downloaded NOTIFY changed)
    Q_PROPERTY(QString uploaded READ uploaded NOTIFY changed)
    Q_PROPERTY(QString monthLine READ monthLine NOTIFY changed)
    Q_PROPERTY(bool nodesLoaded READ nodesLoaded NOTIFY changed)
    Q_PROPERTY(bool nodesLoading READ nodesLoading NOTIFY changed)
    Q_PROPERTY(QString nodeCount READ nodeCount NOTIFY changed)
    Q_PROPERTY(QVariantList summary READ summary NOTIFY changed)
    Q_PROPERTY(QString historyStatus READ historyStatus NOTIFY changed)
    Q_PROPERTY(QString historyError READ historyError NOTIFY changed)
    Q_PROPERTY(QVariantList sessions READ sessions NOTIFY changed)
    Q_PROPERTY(bool activityExpanded READ activityExpanded WRITE setActivityExpanded NOTIFY changed)
    Q_PROPERTY(QString selectedMode READ selectedMode WRITE setSelectedMode NOTIFY changed)
    Q_PROPERTY(QVariantList pickerEntries READ pickerEntries NOTIFY pickerEntriesChanged)
    // The same entries as rows a view keeps across updates (its scroll position too).
    Q_PROPERTY(QAbstractItemModel *pickerRows READ pickerRows CONSTANT)
    // A pull-to-refresh runs until both of its fetches end.
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    Q_PROPERTY(QString connectFailure READ connectFailure NOTIFY changed)
public:
    explicit HomeViewModel(QObject *parent = nullptr);
    HomeViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);
    ~HomeViewModel() override;

    [[nodiscard]] QString status() const;
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString subtitle() const;
    [[nodiscard]] QString icon() const;
    [[nodiscard]] QString sourceLine() const;
    [[nodiscard]] QString exitLine() const;
    [[nodiscard]] QString modeLine() const;
    [[nodiscard]] QString ownMeshLine() const;
    [[nodiscard]] QString peerMeshLine() const;
    // The addresses behind those lines ("" when unknown or not connected).
    [[nodiscard]] QString ownMeshIp() const;
    [[nodiscard]] QString peerMeshIp() const;
    [[nodiscard]] QString downloaded() const;
    [[nodiscard]] QString uploaded() const;
    [[nodiscard]] QString monthLine() const;
    [[nodiscard]] bool nodesLoaded() const;
    [[nodiscard]] bool nodesLoading() const;
    [[nodiscard]] QString nodeCount() const;
    // The summary chips: "N total", "N online" and, with shared nodes, "N shared".
    [[nodiscard]] QVariantList summary() const;
    // "loading", "error", "empty" or "loaded".
    [[nodiscard]] QString historyStatus() const;
    [[nodiscard]] QString historyError() const;
    // The first five sessions: icon, active, title, subtitle, age.
    [[nodiscard]] QVariantList sessions() const;
    [[nodiscard]] bool activityExpanded() const { return m_activityExpanded; }
    void setActivityExpanded(bool expanded);
    [[nodiscard]] QString selectedMode() const { return m_selectedMode; }
    void setSelectedMode(const QString &mode);
    // One entry per node and section: id, name, icon, online, subtitle, owner, routeMode,
    // routeIcon, enabled. Told only when they change, and kept while the nodes reload, so an
    // open picker keeps its rows and scroll position.
    [[nodiscard]] QVariantList pickerEntries() const { return m_pickerEntries; }
    [[nodiscard]] QAbstractItemModel *pickerRows() { return &m_pickerRows; }
    // Why the last connect failed; stays on the card until the next connect or a dismissal.
    [[nodiscard]] QString connectFailure() const { return m_connectFailure; }

    // Nodes and sessions again (the refresh action).
    Q_INVOKABLE void refresh();
    // The same from a pull: `refreshing` until both fetches end.
    Q_INVOKABLE void pullRefresh();
    [[nodiscard]] bool refreshing() const { return m_pulls > 0; }
    // The Connect button: true when the picker may open; otherwise the notice says why.
    Q_INVOKABLE bool connectPressed();
    // A tile of the picker.
    Q_INVOKABLE void pick(const QString &deviceId);
    Q_INVOKABLE void setRouteMode(const QString &deviceId, const QString &mode);
    Q_INVOKABLE void disconnect();
    Q_INVOKABLE void dismissConnectFailure();
    // Puts this machine's (own) or the peer's mesh address on the clipboard and says so.
    Q_INVOKABLE void copyMeshIp(bool own);

signals:
    void changed();
    // The picker should close (a connect started).
    void pickerDone();
    void pickerEntriesChanged();
    void refreshingChanged();

private:
    void attach(state::Registry *registry, Notices *notices);
    template<typename Holder>
    void track(const state::Provider<Holder> &provider, QPointer<QObject> &followed, QMetaObject::Connection &connection,
               void (HomeViewModel::*onChange)() = nullptr);
    void onConnectionChanged();
    [[nodiscard]] QVariantList computePickerEntries() const;
    void updatePickerEntries();
    QCoro::Task<> refreshBoth();
    [[nodiscard]] std::optional<Device> localDevice() const;
    void notice(const QString &message, bool error = false);

    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    std::vector<state::Subscription> m_subscriptions;
    QPointer<QObject> m_connectionHolder, m_nodesHolder, m_historyHolder, m_routesHolder;
    QMetaObject::Connection m_connectionLink, m_nodesLink, m_historyLink, m_routesLink;
    bool m_activityExpanded = true;
    QString m_selectedMode = QStringLiteral("exit");
    bool m_connectStarted = false;
    QString m_connectFailure;
    std::optional<QString> m_localDeviceId; // "" while this machine has no device; none until known
    QVariantList m_pickerEntries;
    KeyedRowsModel m_pickerRows;
    int m_pulls = 0; // pull-to-refresh runs not yet ended
};

} // namespace tarnvale
