#pragma once

#include <QAbstractListModel>
#include <QVariantList>

namespace tarnvale {

// Rows keyed by their "key" (else their "id"): a new list updates the rows in place, inserts,
// moves and removes only what changed, so a view keeps its rows (and its scroll position) and
// a sheet opened from a row lives as long as the row's entry. One role, "modelData", holds the
// row's map.
class KeyedRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
    [[nodiscard]] const QVariantList &rows() const { return m_rows; }
    // True when anything changed.
    bool update(const QVariantList &rows);

private:
    QVariantList m_rows;
};

} // namespace tarnvale
