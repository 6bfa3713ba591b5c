#include "core/ui/keyed_rows_model.h"

namespace tarnvale {

int KeyedRowsModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant KeyedRowsModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size() || role != Qt::UserRole) {
        return {};
    }
    return m_rows.at(index.row());
}

QHash<int, QByteArray> KeyedRowsModel::roleNames() const { return {{Qt::UserRole, QByteArrayLiteral("modelData")}}; }

bool KeyedRowsModel::update(const QVariantList &rows) {
    const auto idOf = [](const QVariant &row) {
        const QVariantMap map = row.toMap();
        return map.value(QStringLiteral("key"), map.value(QStringLiteral("id"))).toString();
    };
    QStringList wanted;
    for (const QVariant &row : rows) {
        wanted.append(idOf(row));
    }
    bool touched = false;
    // Rows that went, from the end so the indexes stay valid.
    for (int at = int(m_rows.size()) - 1; at >= 0; --at) {
        if (!wanted.contains(idOf(m_rows.at(at)))) {
            beginRemoveRows({}, at, at);
            m_rows.removeAt(at);
            endRemoveRows();
            touched = true;
        }
    }
    // Then, in the new order: move, refresh or insert each row at its place.
    for (int at = 0; at < rows.size(); ++at) {
        int from = -1;
        for (int i = at; i < m_rows.size(); ++i) {
            if (idOf(m_rows.at(i)) == wanted.at(at)) {
                from = i;
                break;
            }
        }
        if (from < 0) {
            beginInsertRows({}, at, at);
            m_rows.insert(at, rows.at(at));
            endInsertRows();
            touched = true;
            continue;
        }
        if (from != at) {
            beginMoveRows({}, from, from, {}, at);
            m_rows.move(from, at);
            endMoveRows();
            touched = true;
        }
        if (m_rows.at(at) != rows.at(at)) {
            m_rows[at] = rows.at(at);
            emit dataChanged(index(at), index(at), {Qt::UserRole});
            touched = true;
        }
    }
    // A key that repeats keeps its earlier rows above: rows past the new end are left over.
    if (m_rows.size() > rows.size()) {
        beginRemoveRows({}, int(rows.size()), int(m_rows.size()) - 1);
        m_rows.resize(rows.size());
        endRemoveRows();
        touched = true;
    }
    return touched;
}

} // namespace tarnvale
