/*
 * Merges two tab-separated listings into one JSON array, with one object per public key. A line
 * with the wrong number of fields or a number that does not parse is dropped whole, so a peer may
 * carry the figures of one listing without the other's.
 */
#include "node/status_figures.h"

#include <QHash>
#include <QStringList>

#include <algorithm>

namespace tarnvale::node {

QString yesNo(bool value) { return value ? QStringLiteral("yes") : QStringLiteral("no"); }

json::OrderedJson peersFrom(const json::Json &diagnostics, qint64 now) {
    QHash<QString, json::OrderedJson> peers;
    QStringList order;
    const auto lines = [&](const char *key) {
        const json::Json *value = json::find(diagnostics, {key});
        return value != nullptr && value->is_string() ? QString::fromStdString(value->get<std::string>()).split(u'\n', Qt::SkipEmptyParts)
                                                      : QStringList();
    };
    // Finds or creates the peer's entry. The hash has no order of its own, so `order` records each
    // key once, at first sight. Use the returned reference at once: a later insert may move the
    // entries.
    const auto peer = [&](const QString &key) -> json::OrderedJson & {
        if (!peers.contains(key)) {
            order << key;
            peers.insert(key, json::OrderedJson{{"public_key", key.toStdString()}});
        }
        return peers[key];
    };
    for (const QString &line : lines("latest_handshakes")) {
        const QStringList fields = line.split(u'\t');
        bool ok = false;
        const qint64 at = fields.value(1).toLongLong(&ok);
        if (fields.size() == 2 && ok) {
            // With now = 130, a handshake at 100 gives 30; one at 135, from a clock running ahead,
            // gives 0 instead of a negative age.
            peer(fields[0])["handshake_age_seconds"] = at > 0 ? json::OrderedJson(std::max<qint64>(0, now - at)) : json::OrderedJson(nullptr);
        }
    }
    for (const QString &line : lines("transfer")) {
        const QStringList fields = line.split(u'\t');
        bool receivedOk = false;
        bool sentOk = false;
        const qint64 received = fields.value(1).toLongLong(&receivedOk);
        const qint64 sent = fields.value(2).toLongLong(&sentOk);
        if (fields.size() == 3 && receivedOk && sentOk) {
            peer(fields[0])["received_bytes"] = received;
            peer(fields[0])["sent_bytes"] = sent;
        }
    }
    json::OrderedJson list = json::OrderedJson::array();
    for (const QString &key : order) {
        list.push_back(peers.value(key));
    }
    return list;
}

} // namespace tarnvale::node
